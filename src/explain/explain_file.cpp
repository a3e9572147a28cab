#include "explain_file.h"

#include <sys/stat.h>

#include "explain_listing.h"
#include "explain_reasons.h"
#include "explain_warnings.h"
#include "input_facts.h"

namespace quorvane {
namespace {

namespace text {
constexpr char ask_prompt[] = "Passphrase of the encrypted keys (used for every file that needs one): ";
}  // namespace text

// A pipe, a terminal or a socket: what is read from it is gone. Looked at
// with stat, not by opening it: a FIFO's writer would see a reader come and
// go before the check.
bool is_stream(const char* path)
{
#ifdef _WIN32
    static_cast<void>(path);
    return false;
#else
    struct stat status {};
    return stat(path, &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode));
#endif
}

}  // namespace

ExplainReport explain_file(const char* path, const ExplainOptions& options)
{
    initialise_library();
    ExplainReport report;
    report.file = path;
    report.stream = is_stream(path);
    // A regular file is listed first, so that the passphrase is asked only
    // for a key that needs it; a stream is read by the check alone, so that
    // its reads see what the tool's would.
    Listing listing;
    if (!report.stream)
        listing = list_blocks(path, report);

    // The passphrase this file is read with, when it has one.
    PassphraseSource* const source = options.passphrase;
    PassphraseSource* used = nullptr;
    if (source != nullptr && source->state == PassphraseState::from_file) {
        report.passphrase = PassphraseUse::given;
        used = source;
    } else if (source != nullptr && listing.key_needs_passphrase && obtain_passphrase(*source, text::ask_prompt)) {
        report.passphrase = PassphraseUse::asked;
        used = source;
    }
    // The check takes the tool's cut of the passphrase, and wipes it; the
    // reader of every input form takes it whole.
    PassphraseBuffer passphrase;
    if (used != nullptr)
        cut_into(used->phrase, passphrase);
    CheckReport check = check_credentials(path, passphrase, no_console_phrase);
    passphrase.wipe();
    // A check that failed on a regular file: what the file is, and what its
    // passphrase opens, beyond what the tool reads.
    InputFacts facts;
    if (!check.accepted() && !report.stream)
        facts = gather_input_facts(path, used, listing, options.partners);

    report.accepted = check.accepted();
    report.form = report.accepted ? file_form_id(FileForm::pem) : form_id(facts);
    for (const char* line : failure_lines(check))
        report.lines.emplace_back(line);
    report.key = check.key;
    report.certificate = check.certificate;
    report.certificate_read = check.certificate_read;
    if (report.stream) {
        list_checked_blocks(report);
        report.passphrase_needed = report.key.finding == Finding::empty_passphrase;
    } else {
        mark_deciding_blocks(report);
        report.passphrase_needed = listing.key_needs_passphrase;
    }
    add_warnings(check, listing, report);
    check.x509.reset();
    check.private_key.reset();
    explain_verdict(options, listing, facts, report);
    return report;
}

}  // namespace quorvane

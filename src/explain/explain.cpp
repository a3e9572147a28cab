// The command: its options, one passphrase for every file, and a report
// per file.
#include "explain.h"
#include "explain_file.h"
#include "explain_json_output.h"
#include "explain_text_output.h"

#include <cstdio>
#include <memory>

#include "partner_file.h"
#include "passphrase_input.h"

namespace quorvane {
namespace {

namespace text {
constexpr char usage[] = "usage: quorvane-explain [--json] [--passphrase-file FILE] CERTFILE...\n";
// The option names and exit statuses in this text are repeated by hand from the table in
// run_explain and the constants below, so they must change together.
constexpr char help[] = "Tells, for each CERTFILE, what `Quorvane CERTFILE PASSPHRASE` would conclude, and why.\n"
                        "\n"
                        "  --json                  one JSON object per file and line\n"
                        "  --passphrase-file FILE  the passphrase is FILE's first line (\"-\": standard input);\n"
                        "                          otherwise it is asked on the terminal when a key needs it\n"
                        "  --help                  this text\n"
                        "  --version               the version\n"
                        "\n"
                        "Exit status: 0 when every file would be accepted, 1 when one would not, 2 for a usage\n"
                        "error, an unreadable passphrase file, memory running out or standard output failing.\n";
constexpr char no_operands[] = "expected at least one CERTFILE";
}  // namespace text

constexpr int not_accepted_status = 1;
constexpr int trouble_status = 2;

}  // namespace

const Companion explain_companion = {"quorvane-explain", text::usage, trouble_status, trouble_status};

int run_explain(int argc, char** argv)
{
    // Unscoped with an int base, so the values go into the option table and compare with the int
    // that `take` receives without a cast.
    enum : int { json_option, passphrase_file_option };
    bool json = false;
    const char* passphrase_file = nullptr;
    // Everything except json_option lands in the else branch, so a third option needs its own test
    // here. When --passphrase-file is repeated, the last value wins.
    const auto take = [&](int option, const char* value) {
        if (option == json_option)
            json = true;
        else
            passphrase_file = value;
    };
    const auto help = [](std::FILE* out) { static_cast<void>(std::fputs(text::help, out)); };
    int first_file = 0;
    const int parsed = parse_command_line(
        argc, argv, explain_companion,
        {{"json", false, json_option}, {"passphrase-file", true, passphrase_file_option}}, take, help, first_file);
    // Any other value is already the exit status, so it is returned unchanged.
    if (parsed != options_parsed)
        return parsed;
    // Without this check the loop below would run zero times and return 0, as if every file had
    // been accepted.
    if (first_file >= argc)
        return usage_error(explain_companion, text::no_operands);
    // Owned here, while `options` keeps a bare pointer to it, so it has to outlive the loop.
    const auto passphrase = std::make_unique<PassphraseSource>();
    if (const auto failure = set_up_passphrase(explain_companion, passphrase_file, *passphrase))
        return end_with(explain_companion, *failure);
    ExplainOptions options;
    options.passphrase = passphrase.get();
    // Declared outside the loop, so that one index serves all the files of the run.
    PartnerIndex partners;
    options.partners = &partners;

    int status = 0;
    for (int index = first_file; index < argc; ++index) {
        const ExplainReport report = explain_file(argv[index], options);
        if (json)
            static_cast<void>(std::printf("%s\n", to_json_line(report).c_str()));
        else
            write_text(report, stdout);
        // The status only rises: with files accepted, refused, accepted it goes 0, 1, 1, and the
        // later files are still reported.
        if (!report.accepted)
            status = not_accepted_status;
    }
    return status;
}

}  // namespace quorvane

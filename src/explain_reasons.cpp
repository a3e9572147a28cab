/*
 * Turns the outcome of the key and certificate reads into one reason and one remedy for the user.
 * A table holds a row of sentence patterns per finding; explain_verdict() picks the read that
 * decides, takes its row or one of three more specific explanations, and fills both patterns from
 * the values that verdict_values() gathers. The lists of accepted ciphers, labels and algorithms
 * are built from the tables that define them, so those parts of the sentences follow a change
 * there. Rows are found by index, which is why their order is checked at compile time.
 */
#include "explain_reasons.h"

#include <cstddef>
#include <iterator>
#include <string>

#include "explain_format.h"
#include "policy.h"

namespace quorvane {
namespace {

// In the sentences, {name} stands for a value of the file at hand, and
// the accepted set's facts come from its table (see verdict_values()).
namespace text {

// No space stands between {passphrase_option} and {input}: the option's value brings its own
// trailing space, or is empty when no passphrase file was given.
constexpr char convert_command[] = "quorvane-convert {passphrase_option}{input} {output}";
constexpr char convert[] = "convert it: {convert}";
constexpr char converted_suffix[] = ".converted.pem";
constexpr char nothing_to_do[] = "nothing to do";
constexpr char check_the_path[] = "check the path, and that the user who runs Quorvane may read the file";
constexpr char repair_the_block[] =
    "repair or remove the block at line {line}: its END line must match its BEGIN line and its data must be "
    "base64; OpenSSL's reader reads nothing past it";
constexpr char more_memory[] = "run again with more memory available";
constexpr char give_the_passphrase[] = "give the passphrase: quorvane-explain --passphrase-file FILE {input}; "
                                       "Quorvane takes it as its second argument";
constexpr char new_key[] =
    "a new RSA or EC key, and a certificate for it, are needed: no conversion changes a key's algorithm";

constexpr char plain_certificate[] =
    "store the certificate unencrypted, as certificates usually are: openssl x509 -in {input} -out cert.pem (it asks "
    "for the phrase), then put cert.pem in place of the block at line {line}";

// This text and the next are clauses, not sentences: explain_verdict() joins one of them to a
// finished reason with "; ", so they start in lower case and have no full stop.
constexpr char no_terminal[] =
    "no passphrase was given and there is no terminal to ask for it on, so the check ran with the empty "
    "passphrase, as `Quorvane {input} \"\"` would";
constexpr char stream_not_asked[] =
    "no passphrase was given, and none is asked for a stream: it is read once, by the check, so whether its key "
    "needs one is known only after the check ran with the empty passphrase";

constexpr char trusted_only_reason[] =
    "the file's certificates are {trusted_label} blocks (the first at line {trusted_line}), which Quorvane "
    "does not read: it reads only {labels}";
constexpr char trusted_only_remedy[] =
    "write the certificate as a plain {certificate_label} block and append it: openssl x509 -in {input} -out cert.pem, "
    "then cat cert.pem >> {input}";

// Replaces the general not_decodable sentence for PKCS#8 key blocks. Their label does not name the
// algorithm, so a failed decode may mean a sound key of another kind as well as damage, and the
// remedy becomes a new key instead of a new export.
constexpr char pkcs8_not_decodable_reason[] =
    "the PKCS#8 key block at line {line} does not decode as an {algorithms} key: it holds a key of another "
    "algorithm (Ed25519 and Ed448 keys end here), or its data is damaged";

constexpr char stream_reason[] =
    "{input} is a stream (a pipe, a terminal or a socket), not a regular file: Quorvane reads the file twice, "
    "first for the key, then for the certificate, and a stream cannot be read again, so the certificate read "
    "found no block labelled {labels} in what the key read left of it";
constexpr char stream_remedy[] =
    "give Quorvane a regular file: save what the stream carries to a file first, and check that file";

}  // namespace text

// One sentence and one remedy per finding of a read; {what} names the read
// ("key" or "certificate"), {line}, {label} and {cipher} its deciding block.
struct Explanation {
    // Repeats the row's position in the table. Lookups do not read it; it is there for the
    // compile-time check of the order.
    Finding finding;
    const char* name;  // in the JSON output
    const char* reason;
    // Which of the two remedies is shown depends on the read that decided, not on the finding.
    // Neither is checked for null, so a row fills both, even where its reason speaks of one kind
    // of block only.
    const char* key_remedy;
    const char* certificate_remedy;
};

// Patterns may use only names that verdict_values() supplies, since fill() leaves an unknown
// {name} in the text as it is. In the "taken" row {line} and {label} belong to the deciding read,
// the certificate's, so the key block needs {key_line} and {key_label} of its own.
constexpr Explanation explanations[] = {
    {Finding::taken, "taken",
     "the key block at line {key_line} ({key_label}) opens and the certificate block at line {line} ({label}) is "
     "read",
     text::nothing_to_do, text::nothing_to_do},
    {Finding::cannot_open, "cannot_open", "the file cannot be opened: it is missing, or this user may not read it",
     text::check_the_path, text::check_the_path},
    {Finding::no_suitable_block, "no_suitable_block", "no block labelled {labels} comes before the end of the file",
     "put the private key into the file, before or after the certificate: cat key.pem {input} > combined.pem",
     "append the certificate to the file: cat cert.pem >> {input}"},
    {Finding::refused_block, "refused_block",
     "a malformed block at line {line} ({label}) ends the reading before any {what}", text::repair_the_block,
     text::repair_the_block},
    {Finding::header_too_long, "header_too_long",
     "the {what} block at line {line} has a header longer than the {header_limit} the reader keeps", text::convert,
     "remove the header lines of the certificate block at line {line}"},
    {Finding::out_of_memory, "out_of_memory", "memory ran out while reading the {what} block at line {line}",
     text::more_memory, text::more_memory},
    {Finding::encrypted_pkcs8, "encrypted_pkcs8",
     "the first key block (line {line}) is PKCS#8 with password-based encryption ({label}), which is never "
     "accepted",
     text::convert, text::convert},
    {Finding::headers_not_accepted, "headers_not_accepted",
     "the {what} block at line {line} carries headers other than \"Proc-Type: 4,ENCRYPTED\" followed by "
     "\"DEK-Info: CIPHER,IV\"",
     text::convert, "remove the header lines of the certificate block at line {line}: a certificate needs none"},
    {Finding::cipher_not_accepted, "cipher_not_accepted",
     "DEK-Info names {cipher}, not one of the {cipher_count} ciphers ({ciphers}), in the {what} block at line {line}",
     text::convert, text::plain_certificate},
    {Finding::pkcs8_with_headers, "pkcs8_with_headers",
     "the {label} block at line {line} carries encryption headers, which a PKCS#8 block may not have", text::convert,
     text::convert},
    {Finding::empty_passphrase, "empty_passphrase",
     "the {what} block at line {line} is encrypted ({cipher}) and the passphrase is empty: an empty passphrase "
     "never opens an encrypted key",
     text::give_the_passphrase, text::give_the_passphrase},
    {Finding::no_phrase_typed, "no_phrase_typed",
     "the certificate block at line {line} is encrypted ({cipher}): Quorvane asks for the certificate's phrase on "
     "its console (\"{prompt}\") and has no certificate unless the right one is typed there; the explainer does "
     "not ask, and counts it as not typed",
     text::convert, text::plain_certificate},
    {Finding::cipher_unavailable, "cipher_unavailable",
     "{cipher} is one of the {cipher_count} ciphers, but this system cannot decrypt it ({botan_ciphers} needs "
     "Botan; {legacy_ciphers} need OpenSSL's legacy provider)",
     "install what it needs, or convert it where it can be decrypted: {convert}", text::convert},
    {Finding::decryption_failed, "decryption_failed",
     "the {what} block at line {line} ({cipher}) does not open with this passphrase: wrong passphrase, or damaged "
     "data",
     "check the passphrase (only its first {password_capacity} bytes count); if it is right, the block is damaged: "
     "export the key again from where it came",
     "check the phrase; if it is right, the block is damaged: export the certificate again from where it came"},
    {Finding::not_decodable, "not_decodable",
     "the data of the {what} block at line {line} ({label}) does not decode as such: damaged data, or, for an "
     "encrypted block, a wrong passphrase",
     "export the key again from where it came", "export the certificate again from where it came"},
    {Finding::algorithm_not_accepted, "algorithm_not_accepted",
     "the key block at line {line} ({label}) holds a key that is not {algorithms} (Ed25519, X25519, Ed448, X448, "
     "DH, RSA-PSS and SM2 keys are refused)",
     text::new_key, text::new_key},
};

// The table is indexed by the finding.
constexpr bool explanations_in_finding_order()
{
    // Finds a row out of place: with two rows swapped, the first of them has a finding that
    // differs from its index, and the build stops.
    for (std::size_t index = 0; index < std::size(explanations); ++index)
        if (static_cast<std::size_t>(explanations[index].finding) != index)
            return false;
    // The loop alone would accept a table whose last rows are absent, so the size is compared too.
    // This relies on algorithm_not_accepted being the last finding: one added after it must be
    // named here instead, or its absence from the table would go unnoticed.
    return std::size(explanations) == static_cast<std::size_t>(Finding::algorithm_not_accepted) + 1;
}
static_assert(explanations_in_finding_order(), "one explanation per finding, in the order of the findings");

// There is no range check at run time: the assertion above guarantees a row for the findings up to
// algorithm_not_accepted, and the index is the finding's numeric value.
const Explanation& explanation_of(Finding finding) { return explanations[static_cast<std::size_t>(finding)]; }

// Names the output file suggested in the convert command: "keys/privkey.pem" gives
// "keys/privkey.converted.pem", and "key.der" gives "key.der.converted.pem". The result is always
// longer than the input, by 10 or 14 characters, so the suggested command never writes over the
// file it reads.
std::string converted_name(const std::string& input)
{
    static constexpr char pem_suffix[] = ".pem";
    // sizeof counts the terminating NUL as well: 5 - 1 = 4 characters. The comparison with the
    // input's size below is strict, so a file named just ".pem" keeps its whole name, and only
    // this exact lower-case ending is removed.
    const std::size_t suffix_length = sizeof pem_suffix - 1;
    std::string stem = input;
    if (stem.size() > suffix_length && stem.compare(stem.size() - suffix_length, suffix_length, pem_suffix) == 0)
        stem.resize(stem.size() - suffix_length);
    return stem + text::converted_suffix;
}

// The accepted ciphers that `matches`: "A, B and C".
template <typename Matches>
std::string cipher_names(Matches matches)
{
    return list_of(
        pem_ciphers, [](const CipherRule& rule) { return rule.name; }, " and ", matches);
}

// "16 KiB"
std::string size_in_kib(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// Builds the full set of values whichever sentence will be chosen, so that any pattern can use any
// name. {what}, {line}, {label} and {cipher} describe the deciding read. Labels and cipher names
// read from the file pass through printable(), because the sentences may reach a terminal; file
// names pass through shell_word(), because the remedies hold commands meant to be copied into a
// shell.
Values verdict_values(const ExplainOptions& options, const Listing& listing, const ExplainReport& report,
                      const ReadReport& read, bool certificate_decides)
{
    // "No block labelled ..." must list what the deciding read was looking for, so the list
    // changes with that read. The key labels are records and the certificate labels plain strings,
    // hence the two accessors.
    const std::string labels = certificate_decides
                                   ? list_of(
                                         certificate_labels, [](const char* label) { return label; }, " or ")
                                   : list_of(
                                         key_labels, [](const KeyLabel& label) { return label.label; }, " or ");
    Values values = {
        {"what", role_name(certificate_decides ? BlockRole::certificate : BlockRole::key)},
        {"line", std::to_string(read.block_line)},
        {"label", printable(read.label)},
        {"cipher", printable(read.cipher)},
        {"key_line", std::to_string(report.key.block_line)},
        {"key_label", printable(report.key.label)},
        {"ciphers", list_of(
                        pem_ciphers, [](const CipherRule& rule) { return rule.name; }, ", ")},
        {"cipher_count", count_word(std::size(pem_ciphers))},
        {"algorithms", list_of(
                           accepted_key_algorithms, [](const char* name) { return name; }, " or ")},
        {"labels", labels},
        {"trusted_label", trusted_certificate_label},
        {"certificate_label", certificate_labels[0]},
        {"botan_ciphers", cipher_names([](const CipherRule& rule) { return rule.fallback != Fallback::none; })},
        {"legacy_ciphers", cipher_names([](const CipherRule& rule) {
             // A cipher with a fallback is already named under {botan_ciphers}; leaving it out
             // here keeps it from appearing in both lists of the same sentence.
             return rule.in_legacy_provider && rule.fallback == Fallback::none;
         })},
        {"trusted_line", std::to_string(listing.trusted_line)},
        {"header_limit", size_in_kib(header_limit)},
        {"password_capacity", std::to_string(password_capacity)},
        {"prompt", pem_passphrase_prompt},
        {"input", shell_word(report.file)},
        {"output", shell_word(converted_name(report.file))},
        {"passphrase_option", options.passphrase_file != nullptr
                                  ? "--passphrase-file " + shell_word(options.passphrase_file) + " "
                                  : std::string()},
    };
    // The command is itself a pattern that uses {input}, {output} and {passphrase_option}, so it
    // can be filled only once those are in the list. Remedies then insert the finished command
    // through {convert}.
    values.emplace_back("convert", fill(text::convert_command, values));
    return values;
}

}  // namespace

// The name comes from the same row as the sentences, so the JSON output and the text cannot
// disagree about a finding.
const char* finding_name(Finding finding) { return explanation_of(finding).name; }

// Expects a report whose reads are complete: file, stream, both read results and the passphrase
// fields are used here, and only reason and remedy are written.
void explain_verdict(const ExplainOptions& options, const Listing& listing, ExplainReport& report)
{
    // Once a certificate read took place its result decides, whether it succeeded or not; the
    // key's result decides only when there was none.
    const bool certificate_decides = report.certificate_read;
    const ReadReport& read = certificate_decides ? report.certificate : report.key;
    const Explanation& explanation = explanation_of(read.finding);
    const Values values = verdict_values(options, listing, report, read, certificate_decides);
    // Overwrites both texts, so whatever is added to the reason has to come after this call.
    const auto explain = [&](const char* reason, const char* remedy) {
        report.reason = fill(reason, values);
        report.remedy = fill(remedy, values);
    };
    // The specific cases are tried before the table's general sentence, and their order matters: a
    // stream that also shows a trusted certificate block gets the stream explanation. A
    // trusted_line of 0 means that no such block was listed. The PKCS#8 case dereferences the
    // result of find_key_label(), so a key read that ends as not_decodable must carry one of the
    // known key labels.
    if (certificate_decides && read.finding == Finding::no_suitable_block && report.stream)
        explain(text::stream_reason, text::stream_remedy);
    else if (certificate_decides && read.finding == Finding::no_suitable_block && listing.trusted_line != 0)
        explain(text::trusted_only_reason, text::trusted_only_remedy);
    else if (!certificate_decides && read.finding == Finding::not_decodable &&
             find_key_label(read.label)->form == KeyBlockForm::pkcs8)
        explain(text::pkcs8_not_decodable_reason, text::new_key);
    else
        explain(explanation.reason, certificate_decides ? explanation.certificate_remedy : explanation.key_remedy);
    // This holds for any finding, so it is added to the chosen reason instead of having rows of
    // its own. It tells the user that the verdict rests on an empty passphrase nobody chose; a
    // stream gets a different cause, since there the question was never put.
    if (report.passphrase_needed && report.passphrase == PassphraseUse::not_given)
        report.reason += "; " + fill(report.stream ? text::stream_not_asked : text::no_terminal, values);
}

}  // namespace quorvane

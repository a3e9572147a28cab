/*
 * Turns the result of a finished check into the two sentences a user reads, report.reason and
 * report.remedy, by filling templates from one list of named values. explain_verdict builds that
 * list and tries explanations from the most particular to the most general: a pitfall in how the
 * text is read, a stream or a file of trusted certificates, the facts gathered about the file, and
 * last the table with one entry per finding. Later steps may then replace the remedy or lengthen
 * the reason, so their order matters. The reads, the listing and the facts must be complete
 * beforehand, as nothing here opens the file.
 */
#include "explain_reasons.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "enum_table.h"
#include "explain_format.h"
#include "partner_file.h"
#include "pem_base64.h"
#include "pem_label.h"
#include "pem_scanner.h"
#include "policy.h"
#include "reading_pitfalls.h"
#include "shared_texts.h"
#include "text_repair.h"

namespace quorvane {
namespace {

// In the sentences, {name} stands for a value of the file at hand, and
// the accepted set's facts come from its table (see verdict_values()).
namespace text {

// {passphrase_option} is either empty or ends with its own space, which is why no space stands
// between it and {input}.
constexpr char convert_command[] = "quorvane-convert {passphrase_option}{input} {output}";
// {convert} is the whole command, filled from the template above by verdict_values and at times
// rewritten by explain_verdict, so sentences that use it follow either form.
constexpr char convert[] = "convert it: {convert}";
constexpr char converted_suffix[] = ".converted.pem";
constexpr char nothing_to_do[] = "nothing to do";
constexpr char check_the_path[] = "check the path, and that the user who runs Quorvane may read the file";
constexpr char repair_the_block[] =
    "repair or remove the block at line {line}: its END line must match its BEGIN line and its data must be "
    "base64; OpenSSL's reader reads nothing past it";
constexpr char more_memory[] = "run again with more memory available";
// Printed for an empty passphrase, and therefore names no passphrase file of its own: FILE is for
// the user to replace.
constexpr char give_the_passphrase[] = "give the passphrase: quorvane-explain --passphrase-file FILE {input}; "
                                       "Quorvane takes it as its second argument";
constexpr char new_key[] = "{new_key_needed}: {no_algorithm_change}";

constexpr char new_curve_key[] =
    "a new key on {accepted_curves}, and a certificate for it, are needed: no conversion changes a key's curve";

// In the shell, set -C makes the > redirection fail on a file that exists, and the parentheses
// keep that setting to a subshell, so the user's own shell is left as it was.
constexpr char plain_certificate[] =
    "store the certificate unencrypted, as certificates usually are, and convert the key with it into a new file: "
    "(set -C && openssl x509 -in {input} > {stem}.cert.pem) (it asks for the phrase; {set_c_refuses}), then "
    "quorvane-convert {passphrase_option}{input} {stem}.cert.pem {stem}+cert.pem";

// This and the next text begin without a semicolon, unlike the other additions to a reason:
// explain_verdict puts it in front when it appends one of them.
constexpr char no_terminal[] =
    "no passphrase was given and there is no terminal to ask for it on, so the check ran with the empty "
    "passphrase, as `Quorvane {input} \"\"` would";
constexpr char stream_not_asked[] =
    "no passphrase was given, and none is asked for a stream: it is read once, by the check, so whether its key "
    "needs one is known only after the check ran with the empty passphrase";

// Chosen when the certificate read found no suitable block but the listing saw a trusted one; the
// line named comes from the listing, as the read itself stopped at no block.
constexpr char trusted_only_reason[] =
    "the file's certificates are {trusted_label} blocks (the first at line {trusted_line}), which Quorvane "
    "does not read: it reads only {labels}";
constexpr char trusted_only_remedy[] =
    "convert it: quorvane-convert reads {trusted_label} blocks and writes the certificate as a plain "
    "{certificate_label} block: {convert}";

// Takes the place of the general not_decodable sentence when the block's label is a PKCS#8 one,
// since that label does not tell which algorithm the data should hold.
constexpr char pkcs8_not_decodable_reason[] =
    "the PKCS#8 key block at line {line} does not decode as an {algorithms} key: it holds a key of another "
    "algorithm (Ed25519 and Ed448 keys end here), or its data is damaged";

// The first part of a sentence that not_pem_reason extends, which is why the additions below start
// with a semicolon. A full one ends like: "; it has a MAC (2048 iterations); it holds a key (RSA
// 2048-bit) with its certificate".
constexpr char not_pem_reason[] = "{input} is {form}: {pem_blocks_only}, and finds none labelled {labels}";
constexpr char pkcs12_mac[] = "; it has a MAC ({mac_iterations} iterations)";
constexpr char pkcs12_mac_unusable_count[] = "; it has a MAC, with an iteration count that is not a positive number";
constexpr char pkcs12_no_mac[] = "; it has no MAC";
constexpr char holds[] = "; it holds {contents}";
constexpr char holds_nothing_readable[] = "; it holds no key OpenSSL reads";
constexpr char protected_contents[] = "; what it holds is protected by its passphrase, which was not given";
constexpr char passphrase_does_not_open[] = "; the passphrase given does not open it";
constexpr char mac_unsupported[] = "; {pbmac1_unchecked}, so no conversion here reads it";
constexpr char open_where_pbmac1_is_checked[] =
    "open it with an OpenSSL that checks PBMAC1 (3.4 or later) into a new file, its key still encrypted: openssl "
    "pkcs12 -in {input} -out {stem}.from-pkcs12.pem; then convert that file";
constexpr char key_with_certificate[] = "a key ({key}) with its certificate";
constexpr char key_without_certificate[] = "a key ({key}) without its certificate";
// {plural} is empty for a count of 1 and "s" for the others, set by contents_of.
constexpr char more_certificates[] = "{count} other certificate{plural}";
constexpr char give_the_pkcs12_passphrase[] =
    "give its passphrase to see what it holds (quorvane-explain --passphrase-file FILE {input}), or convert it: "
    "{convert}";
constexpr char check_the_pkcs12_passphrase[] = "check the passphrase, then convert it with the right one: {convert}";
constexpr char export_again[] =
    "it holds no key with its own certificate: export the key together with its certificate again from where they "
    "came, then convert that file";
// The three DER forms have a sentence each because they can tell different things: a readable key
// is described, a certificate is named by its subject, and an encrypted key shows neither.
constexpr char der_key_reason[] =
    "{input} is {form} ({key}), not PEM text, and it holds no certificate: Quorvane reads only PEM blocks";
constexpr char der_encrypted_key_reason[] =
    "{input} is {form}, not PEM text, and it holds no certificate: Quorvane reads only PEM blocks";
constexpr char der_certificate_reason[] =
    "{input} is {form} (subject {subject}), not PEM text, and it holds no private key: Quorvane reads only PEM "
    "blocks";
constexpr char unknown_form_remedy[] =
    "{input} is not PEM text, nor DER or PKCS#12 that OpenSSL reads: find the key and its certificate in a form "
    "OpenSSL reads, and convert that";
constexpr char algorithm_reason[] =
    "the key block at line {line} ({label}) holds a key of type {algorithm}: {accepted_only}";
// Appended to algorithm_reason when the facts say that the key is read as EC, so that the refusal
// here is not taken for what the application itself would do.
constexpr char read_as_ec_by_the_application[] =
    "; its curve is written out in explicit parameters, so OpenSSL 0.9.8 reads it as an EC key and the application "
    "may accept it where Quorvane does not";
// {structure} is a whole phrase made by mislabelled_structure from one of the two texts below, not
// the structure's name alone. Inside those two texts {structure} is the name, filled from their
// own small list.
constexpr char mislabelled_key_reason[] = "the key block at line {line} holds {structure}";
constexpr char algorithm_structure_under_pkcs8[] = "{key} under the PKCS#8 label {label}, which Quorvane reads as "
                                                   "PKCS#8 only";
constexpr char pkcs8_under_traditional[] = "a PKCS#8 key under the label {label}, which Quorvane reads as {structure} "
                                           "only";
// Follows the table's encrypted_pkcs8 sentence, and is paired with the remedy below: advice to
// convert would fail, as the converter needs the same cipher.
constexpr char cipher_lacking_reason[] =
    "; its encryption is {deciding_cipher}, which this OpenSSL cannot decrypt, so no conversion here reads it";
constexpr char cipher_lacking_remedy[] =
    "decrypt the key with the program that wrote it into a form this OpenSSL reads (unencrypted, or PBES2 with "
    "AES-256-CBC) in a new file, then convert that";
// The addition for a key opened by the passphrase; the one below serves a run without any, where
// the key found needs none.
constexpr char later_key_reason[] = "; {later_key} opens with this passphrase and has its certificate";
constexpr char later_plain_key_reason[] = "; {later_key} needs no passphrase and has its certificate";
constexpr char later_key_remedy[] = "quorvane-convert takes {later_key}, the first key that opens and has its "
                                    "certificate: {convert}";

// The command takes the key's file first and the certificate's second. Here {input} is the key's
// file, so {partner} comes last; in key_found the order is turned round.
constexpr char certificate_found[] =
    "its certificate is in {partner}: convert the two into a new file: quorvane-convert {passphrase_option}{input} "
    "{partner} {combined}";
constexpr char certificate_to_find[] =
    "find the file of its certificate (an ACME client's fullchain.pem or cert.pem, easy-rsa's pki/issued/NAME.crt, "
    "the .crt a certificate authority sent) and convert the two into a new file: quorvane-convert "
    "{passphrase_option}{input} CERTFILE {stem}+cert.pem";
constexpr char key_found[] =
    "its key is in {partner}: convert the two into a new file: quorvane-convert {passphrase_option}{partner} {input} "
    "{combined}";
// The input is the certificate here, so the key's file, unknown yet, stands first as KEYFILE, and
// the passphrase option goes before it.
constexpr char key_to_find[] =
    "find the file of its private key (an ACME client's privkey.pem, easy-rsa's pki/private/NAME.key, the key "
    "made with the signing request) and convert the two into a new file: quorvane-convert "
    "{passphrase_option}KEYFILE {input} combined.pem";
constexpr char partner_reason[] = "; {partner} beside it holds its {half}";
// A remedy for a certificate read that found nothing although the facts say the file can be
// converted; it replaces what the finding's own remedy advised.
constexpr char certificate_elsewhere[] =
    "convert it: quorvane-convert reads the key's certificate where it is and writes it as a plain "
    "{certificate_label} block: {convert}";
constexpr char repaired_remedy[] = "convert it: quorvane-convert reads it as it was meant ({repairs}): {convert}";
// Holds the arguments only: explain_verdict puts the program's name in front and the note below
// behind, and stores the result as {convert}.
constexpr char without_password_convert[] = "{passphrase_option}--unencrypted {input} {output}";
constexpr char without_password_note[] =
    " (it has no password, so the key is written unencrypted; give --new-passphrase-file FILE in place of "
    "--unencrypted to protect it)";

constexpr char marked_begin_reason[] =
    "line {marked_line} begins with a UTF-8 byte-order mark (EF BB BF): the reader does not see the {marked_label} "
    "block it starts";
constexpr char marked_begin_remedy[] = "convert it: quorvane-convert reads the file without the mark: {convert}";
// {glued_offset} and {piece} together let the user see why the line is missed: a BEGIN line is
// recognised at offset 0 or where the reader's next piece of a long line starts, and this offset
// is neither.
constexpr char glued_begin_reason[] =
    "line {glued_line} holds a BEGIN line ({glued_label}) after {glued_offset} bytes of other text: the "
    "reader sees a BEGIN line only where a line starts, or {piece} bytes into a longer one";
// umask 077 makes the new file readable by its owner alone, since it may hold a private key, and
// set -C keeps the redirection from overwriting a file. The doubled backslash leaves \n for sed to
// turn into a line break.
constexpr char glued_begin_remedy[] =
    "put each BEGIN line on a line of its own, in a new file only you can read ({set_c_refuses}): (umask 077 && set -C "
    "&& sed 's/-----BEGIN /\\n-----BEGIN /g' {input} > {stem}.split.pem), then "
    "check that file";
constexpr char ctrl_z_reason[] =
    "line {ctrl_z_line} holds a Ctrl-Z ({ctrl_z_byte}), where a read in text mode, as Quorvane's on Windows, "
    "ends the file: the {unread_label} block at line {unread_line}, and any after it, are not read";
constexpr char ctrl_z_remedy[] =
    "convert it: quorvane-convert reads the file to its end and writes its blocks without the Ctrl-Z: {convert}";
// {longest_line} is the first length that fails, not the longest that passes, hence "or more".
constexpr char long_line_reason[] =
    "line {long_line} of the {label} block at line {line} has {long_line_length} base64 characters; the reader "
    "fails lines of {longest_line} or more";
constexpr char long_line_remedy[] = "convert it: quorvane-convert writes the base64 in lines of 64: {convert}";
constexpr char request_not_certificate[] =
    "; the certificate signing request in it is not a certificate: the certificate authority it is sent to issues "
    "the certificate from it";

// The key read consumes the stream up to and including its block, so a certificate placed before
// the key is gone when the second read begins.
constexpr char stream_reason[] =
    "{input} is a stream (a pipe, a terminal or a socket), not a regular file: Quorvane reads the file twice, "
    "first for the key, then for the certificate, and a stream cannot be read again, so the certificate read "
    "found no block labelled {labels} in what the key read left of it";
constexpr char stream_remedy[] =
    "give Quorvane a regular file: save what the stream carries to a file first, and check that file";

}  // namespace text

// The traditional structure of each accepted algorithm's keys, as a
// mislabelled block is named.
struct KeyStructure {
    // OpenSSL's EVP_PKEY number, compared with the deciding key's type in the facts.
    int pkey_type;
    const char* key;        // such a key
    const char* structure;  // the structure's name
};

// A key type without a row here gets no mislabelling sentence, so an algorithm added to the
// accepted set needs a row too.
constexpr KeyStructure key_structures[] = {
    {EVP_PKEY_RSA, "a PKCS#1 RSA key", "PKCS#1"},
    {EVP_PKEY_DSA, "a traditional DSA key", "DSA's own structure"},
    {EVP_PKEY_EC, "an SEC 1 EC key", "SEC 1"},
};

// Null for a type that is not in the table; the caller has to test for it before using the names.
const KeyStructure* key_structure_of(int pkey_type)
{
    const auto* const found = std::find_if(std::begin(key_structures), std::end(key_structures),
                                           [&](const KeyStructure& entry) { return entry.pkey_type == pkey_type; });
    return found != std::end(key_structures) ? found : nullptr;
}

// The key of the deciding block, named when its structure is not the one
// its label says; empty when it is.
std::string mislabelled_structure(const InputFacts& facts)
{
    const KeyStructure* structure = key_structure_of(facts.deciding_pkey_type);
    // The null test guards the uses of structure below. An empty result also serves
    // explain_from_facts as the answer that the block is not mislabelled.
    if (facts.deciding_mislabel == Mislabel::none || structure == nullptr)
        return {};
    const Values values = {
        {"key", structure->key}, {"label", printable(facts.deciding_label)}, {"structure", structure->structure}};
    // For an RSA key in PKCS#1 form under PRIVATE KEY the first text gives "a PKCS#1 RSA key under
    // the PKCS#8 label PRIVATE KEY, ..."; for a PKCS#8 key under RSA PRIVATE KEY the second gives
    // "... which Quorvane reads as PKCS#1 only".
    return fill(facts.deciding_mislabel == Mislabel::algorithm_structure_under_pkcs8
                    ? text::algorithm_structure_under_pkcs8
                    : text::pkcs8_under_traditional,
                values);
}

// One sentence and one remedy per finding of a read; {what} names the read
// ("key" or "certificate"), {line}, {label} and {cipher} its deciding block.
struct Explanation {
    // Read by the order check below the table; the lookup itself goes by index.
    Finding finding;
    const char* reason;
    // The reason is shared by both reads, but not the remedy: a key's encryption can often be
    // converted away, while a certificate may just need its header lines removed.
    const char* key_remedy;
    const char* certificate_remedy;
};

// {what}, {line}, {label} and {cipher} come from the read that decided, so one sentence serves a
// key and a certificate. The object_read row also names {key_line} and {key_label}, because an
// accepted file has two blocks to tell of. In the no_suitable_block row each column tells how to
// find the half that its read lacked.
constexpr Explanation explanations[] = {
    {Finding::object_read,
     "the key block at line {key_line} ({key_label}) opens and the certificate block at line {line} ({label}) is "
     "read",
     text::nothing_to_do, text::nothing_to_do},
    {Finding::cannot_open, "the file cannot be opened: it is missing, or this user may not read it",
     text::check_the_path, text::check_the_path},
    {Finding::no_suitable_block, "no block labelled {labels} comes before the end of the file", text::key_to_find,
     text::certificate_to_find},
    {Finding::refused_block, "a malformed block at line {line} ({label}) ends the reading before any {what}",
     text::repair_the_block, text::repair_the_block},
    {Finding::header_too_long,
     "the {what} block at line {line} has a header longer than the {header_limit} the reader keeps", text::convert,
     "remove the header lines of the certificate block at line {line}"},
    {Finding::out_of_memory, "memory ran out while reading the {what} block at line {line}", text::more_memory,
     text::more_memory},
    {Finding::encrypted_pkcs8,
     "the first key block (line {line}) is PKCS#8 with password-based encryption ({label}), which is never "
     "accepted",
     text::convert, text::convert},
    {Finding::headers_not_accepted,
     "the {what} block at line {line} carries headers other than \"Proc-Type: 4,ENCRYPTED\" followed by "
     "\"DEK-Info: CIPHER,IV\"",
     text::convert, "remove the header lines of the certificate block at line {line}: a certificate needs none"},
    {Finding::cipher_not_accepted,
     "DEK-Info names {cipher}, not one of the {cipher_count} ciphers ({ciphers}), in the {what} block at line {line}",
     text::convert, text::plain_certificate},
    {Finding::pkcs8_with_headers,
     "the {label} block at line {line} carries encryption headers, which a PKCS#8 block may not have", text::convert,
     text::convert},
    {Finding::empty_passphrase,
     "the {what} block at line {line} is encrypted ({cipher}) and the passphrase is empty: an empty passphrase "
     "never opens an encrypted key",
     text::give_the_passphrase, text::give_the_passphrase},
    {Finding::no_phrase_typed,
     "the certificate block at line {line} is encrypted ({cipher}): Quorvane asks for the certificate's phrase on "
     "its console (\"{prompt}\") and has no certificate unless the right one is typed there; the explainer does "
     "not ask, and counts it as not typed",
     text::convert, text::plain_certificate},
    {Finding::cipher_unavailable,
     "{cipher} is one of the {cipher_count} ciphers, but this system cannot decrypt it ({botan_ciphers} needs "
     "Botan; {legacy_ciphers} need OpenSSL's legacy provider)",
     "install what it needs, or convert it where it can be decrypted: {convert}", text::convert},
    {Finding::decryption_failed,
     "the {what} block at line {line} ({cipher}) does not open with this passphrase: {wrong_passphrase_or_damage}",
     "check the passphrase (only its first {passphrase_capacity} bytes count); if it is right, the block is damaged: "
     "export the key again from where it came",
     "check the phrase; if it is right, the block is damaged: export the certificate again from where it came"},
    {Finding::not_decodable,
     "the data of the {what} block at line {line} ({label}) does not decode as such: damaged data, or, for an "
     "encrypted block, a wrong passphrase",
     "export the key again from where it came", "export the certificate again from where it came"},
    {Finding::algorithm_not_accepted,
     "the key block at line {line} ({label}) holds a key that is not {algorithms} (Ed25519, X25519, Ed448, X448, "
     "DH, RSA-PSS and SM2 keys are refused)",
     text::new_key, text::new_key},
    {Finding::pkcs8_under_traditional_label,
     "the key block at line {line} is labelled {label} but holds a PKCS#8 key: OpenSSL 0.9.8 reads a block of "
     "that label only in the algorithm's own form",
     "convert it: quorvane-convert writes the key in the form its label names: {convert}", text::convert},
    {Finding::curve_not_known, "the key block at line {line} ({label}) holds an EC key on {curve}, {curve_not_known}",
     text::new_curve_key, text::new_curve_key},
};

// Guards the indexing in explanation_of: a row inserted out of order would otherwise explain one
// finding with the words of another.
static_assert(in_enum_order(explanations, Finding::curve_not_known,
                            [](const Explanation& entry) { return entry.finding; }),
              "one explanation per finding, in the order of the findings");

// The finding's value is the row's index.
const Explanation& explanation_of(Finding finding) { return explanations[static_cast<std::size_t>(finding)]; }

// Gives the output a name other than the input's: site.pem becomes site.converted.pem, and
// site.key, whose ending is kept, becomes site.key.converted.pem.
std::string converted_name(const std::string& input)
{
    static constexpr char pem_suffix[] = ".pem";
    // sizeof counts the closing null character, so ".pem" gives 5 - 1 = 4.
    const std::size_t suffix_length = sizeof pem_suffix - 1;
    std::string stem = input;
    // The length must exceed the suffix, so a file called just .pem keeps its name and becomes
    // .pem.converted.pem. The test also keeps the subtraction from wrapping round on a shorter
    // name.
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

// Builds the values known from the check and the listing alone. `read` must be the read that
// certificate_decides points to, because {what} and {labels} follow the flag while {line}, {label}
// and {cipher} follow the read.
Values verdict_values(const ExplainOptions& options, const Listing& listing, const ExplainReport& report,
                      const ReadReport& read, bool certificate_decides)
{
    // Lists the labels the deciding read was looking for, so that "no block labelled ..." names
    // certificate labels when the certificate is missing and key labels when the key is.
    const std::string labels = certificate_decides
                                   ? list_of(
                                         certificate_labels, [](const char* label) { return label; }, " or ")
                                   : list_of(
                                         key_labels, [](const KeyLabel& label) { return label.label; }, " or ");
    // Names used in the templates but not given here or in explain_verdict, such as
    // {set_c_refuses} and {algorithms}, are left to with_shared_texts. File names go through
    // command_word because they are put into commands for the user to run.
    Values values = with_shared_texts({
        {"what", role_name(certificate_decides ? BlockRole::certificate : BlockRole::key)},
        {"line", std::to_string(read.block_line)},
        {"label", label_in_sentence(read.label)},
        {"cipher", printable(read.cipher)},
        {"curve", printable(read.curve)},
        {"accepted_curves", list_of(
                                suggested_curves, [](const char* name) { return name; }, " or ")},
        {"key_line", std::to_string(report.key.block_line)},
        {"key_label", label_in_sentence(report.key.label)},
        {"ciphers", list_of(
                        pem_ciphers, [](const CipherRule& rule) { return rule.name; }, ", ")},
        {"cipher_count", count_word(std::size(pem_ciphers))},
        {"labels", labels},
        {"trusted_label", trusted_certificate_label},
        {"certificate_label", certificate_labels[0]},
        {"botan_ciphers", cipher_names([](const CipherRule& rule) { return rule.fallback != Fallback::none; })},
        {"legacy_ciphers", cipher_names([](const CipherRule& rule) {
             // A cipher that has a fallback is left to the Botan list above even when the legacy
             // provider has it, so no cipher is named in both lists.
             return rule.in_legacy_provider && rule.fallback == Fallback::none;
         })},
        {"trusted_line", std::to_string(listing.trusted_line)},
        {"header_limit", size_in_kib(header_limit)},
        {"passphrase_capacity", std::to_string(passphrase_capacity)},
        {"prompt", pem_passphrase_prompt},
        {"input", command_word(report.file)},
        {"output", command_word(converted_name(report.file))},
        {"passphrase_option", options.passphrase != nullptr && options.passphrase->file != nullptr
                                  ? "--passphrase-file " + command_word(options.passphrase->file) + " "
                                  : std::string()},
    });
    // Filled last because the command draws on the {passphrase_option}, {input} and {output}
    // entries, which must already be in the list.
    values.emplace_back("convert", fill(text::convert_command, values));
    return values;
}

// What the reader found inside a file that is not PEM text: the form's
// sentence, its MAC for PKCS#12, and what the passphrase opened.
std::string not_pem_reason(const InputFacts& facts, const Values& values)
{
    // Adds up to two parts to the opening sentence: what is known of the MAC, and then one
    // statement about the contents.
    std::string reason = fill(text::not_pem_reason, values);
    const bool pkcs12 = facts.form == FileForm::pkcs12 || facts.form == FileForm::pkcs12_armoured;
    // The count is tested as greater than 0, so 0 or a negative number from a damaged file is told
    // as unusable instead of being printed as a count.
    if (pkcs12)
        reason += fill(!facts.mac_present         ? text::pkcs12_no_mac
                       : facts.mac_iterations > 0 ? text::pkcs12_mac
                                                  : text::pkcs12_mac_unusable_count,
                       values);
    // The first case that fits wins. A MAC that cannot be checked comes before all else, and
    // contents that were found are told before a recorded passphrase failure. With nothing found
    // and no failure, encrypted contents read without a passphrase are called protected; with one
    // given, the file is said to hold no key that can be read.
    if (facts.failure == InputError::pkcs12_mac_unsupported)
        reason += fill(text::mac_unsupported, values);
    else if (!facts.keys.empty() || facts.certificates > 0)
        reason += fill(text::holds, values);
    else if (facts.failure == InputError::wrong_pkcs12_passphrase || facts.failure == InputError::pkcs12_unreadable)
        reason += text::passphrase_does_not_open;
    else if (pkcs12 && facts.encrypted_contents && !facts.passphrase_given)
        reason += text::protected_contents;
    else if (pkcs12)
        reason += text::holds_nothing_readable;
    return reason;
}

// Picks a template, which the caller fills. The tests go from what stops the reading of the file
// to what was found in it, and the first that applies decides.
const char* pkcs12_remedy(const InputFacts& facts)
{
    if (facts.failure == InputError::pkcs12_mac_unsupported)
        return text::open_where_pbmac1_is_checked;
    // Has to come before the tests on keys and failures: without a passphrase, what was or was not
    // found says little about the file.
    if (!facts.passphrase_given)
        return text::give_the_pkcs12_passphrase;
    // The key is pointed out only where the file has more than one; with a single key the plain
    // conversion is enough.
    if (!facts.later_key.empty())
        return facts.keys.size() > 1 ? text::later_key_remedy : text::convert;
    if (facts.failure == InputError::wrong_pkcs12_passphrase || facts.failure == InputError::pkcs12_unreadable)
        return text::check_the_pkcs12_passphrase;
    // Reached when the passphrase raised no failure and yet no key has its certificate: if the
    // keys are all of refused kinds a new one is needed, else the export lacked a half.
    return facts.only_refused_keys ? text::new_key : text::export_again;
}

// The reason and remedy from the reader's facts, where they tell more than
// the tool's finding; false where they do not.
bool explain_from_facts(const InputFacts& facts, const ReadReport& read, const Values& values, ExplainReport& report)
{
    // explain_file gathers no facts for an accepted check or for a stream. explain_verdict calls
    // this when the key read decides, and takes false as the sign to fall back on the finding's
    // table entry.
    if (!facts.read)
        return false;
    // A folder is one whichever way the platform's reads failed on it: it
    // reads as empty on POSIX, and does not open on Windows.
    const bool folder = facts.foreign.form == FileForm::directory;
    // Another foreign form matters only where no key block was found: a file that has one is
    // explained by that block. A folder is taken whatever the finding was.
    if ((read.finding == Finding::no_suitable_block && facts.foreign.form != FileForm::none) || folder) {
        report.reason = foreign_form_reason(facts.foreign, report.file);
        report.remedy = foreign_form_remedy(facts.foreign, report.file);
        return true;
    }
    // No key block in the file, so its form is what explains it; each case that returns true has
    // set both sentences.
    if (read.finding == Finding::no_suitable_block) {
        switch (facts.form) {
        case FileForm::pkcs12:
        case FileForm::pkcs12_armoured:
            // The two PKCS#12 forms differ in {form} but share the rest, from the MAC to the
            // remedy.
            report.reason = not_pem_reason(facts, values);
            report.remedy = fill(pkcs12_remedy(facts), values);
            return true;
        case FileForm::der_key:
            report.reason = fill(text::der_key_reason, values);
            // A DER key has its key already, so the remedy is about the certificate, although the
            // finding was a missing key block. The table's remedy would send the user to look for
            // a key.
            report.remedy = fill(text::certificate_to_find, values);
            return true;
        case FileForm::der_encrypted_key:
            report.reason = fill(text::der_encrypted_key_reason, values);
            report.remedy = fill(text::certificate_to_find, values);
            return true;
        case FileForm::der_certificate:
            report.reason = fill(text::der_certificate_reason, values);
            // The reverse of the two cases above: the certificate is here and the key has to be
            // found.
            report.remedy = fill(text::key_to_find, values);
            return true;
        case FileForm::pkcs7_der:
        case FileForm::unknown:
            // The finding's sentence still holds for these forms, so only the remedy differs from
            // the table's.
            report.reason = fill(explanation_of(read.finding).reason, values);
            report.remedy = fill(text::unknown_form_remedy, values);
            return true;
        default:  // empty, or PEM text: the finding explains it
            return false;
        }
    }
    // Records whether a reason has been written, since the later key's sentence below is appended
    // to one and must not be added to an empty string.
    bool explained = false;
    // The deciding cipher is a cause of its own only when the file cannot be converted; otherwise
    // the table's advice to convert stands.
    if (read.finding == Finding::encrypted_pkcs8 && !facts.deciding_cipher.empty() && !facts.convertible) {
        report.reason = fill(explanation_of(read.finding).reason, values) + fill(text::cipher_lacking_reason, values);
        report.remedy = fill(text::cipher_lacking_remedy, values);
        explained = true;
    } else if (read.finding == Finding::not_decodable && !mislabelled_structure(facts).empty()) {
        // Such data fails to decode under its label although it is a whole key, so this replaces
        // the table's sentence about damage or a wrong passphrase.
        report.reason = fill(text::mislabelled_key_reason, values);
        report.remedy = fill(text::convert, values);
        explained = true;
    } else if (!facts.deciding_algorithm.empty()) {
        // Names the key's actual type, where the table's algorithm_not_accepted entry can only
        // list the kinds that are refused.
        report.reason = fill(text::algorithm_reason, values);
        if (facts.deciding_key_read_as_ec)
            report.reason += text::read_as_ec_by_the_application;
        report.remedy = fill(text::new_key, values);
        explained = true;
    }
    // A usable key further on in the file changes the remedy, not the cause: the reason for the
    // first key's refusal is kept, from above or from the table, and extended, while any remedy
    // set above is overwritten with converting the later key.
    if (!facts.later_key.empty()) {
        if (!explained)
            report.reason = fill(explanation_of(read.finding).reason, values);
        // Read without a passphrase, the key taken is one that needs none.
        report.reason +=
            fill(report.passphrase == PassphraseUse::not_given ? text::later_plain_key_reason : text::later_key_reason,
                 values);
        report.remedy = fill(text::later_key_remedy, values);
        explained = true;
    }
    // On false neither reason nor remedy has been written here, and the caller supplies both.
    return explained;
}

// The reason and remedy where the application's reader passes over a block
// after a byte-order mark or after other text on its line, ends its read at
// a Ctrl-Z before the block, or fails a block on a long base64 line; false
// where none explains the read.
bool explain_reading_difference(const ReadReport& read, bool certificate_decides, const InputFacts& facts,
                                Values& values, ExplainReport& report)
{
    // Tries the pitfalls in a fixed order and stops at the first that fits, so one cause is given
    // even when a file has several.
    const ReadingPitfalls& pitfalls = facts.pitfalls;
    // Captures values by reference, so entries added just before a call are there when the
    // templates are filled. It returns true so that a case can end the function with its result.
    const auto explain = [&](const char* reason, const char* remedy, ReadingDifference difference) {
        report.reason = fill(reason, values);
        report.remedy = fill(remedy, values);
        report.reading_difference = difference;
        return true;
    };
    // The first three pitfalls hide a block from the reader, which then reports that none suits;
    // the fourth makes it refuse a block it did see.
    if (read.finding == Finding::no_suitable_block) {
        // A hidden block explains the finding only if it is of the kind the deciding read wanted:
        // a certificate behind a byte-order mark does not account for a missing key.
        const auto suits = [&](const std::string& label) {
            return certificate_decides ? is_certificate_label(label) : find_key_label(label) != nullptr;
        };
        // Generic because the three lists need share no element type, only a label in each
        // element.
        const auto suitable = [&](const auto& lines) {
            return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return suits(line.label); });
        };
        const auto marked = suitable(pitfalls.marked_begin_lines);
        // Adds its values only in the case that uses them, as the two cases below do.
        if (marked != pitfalls.marked_begin_lines.end()) {
            values.emplace_back("marked_line", std::to_string(marked->line));
            values.emplace_back("marked_label", printable(marked->label));
            return explain(text::marked_begin_reason, text::marked_begin_remedy, ReadingDifference::byte_order_mark);
        }
        // Text the converter repairs, or a form people bring by mistake, is
        // explained as such.
        const auto glued = suitable(pitfalls.glued_begin_lines);
        // When these tests fail the search goes on to the Ctrl-Z, so repairs or a foreign form
        // rule out this explanation alone.
        if (glued != pitfalls.glued_begin_lines.end() && facts.repairs == damage_none &&
            facts.foreign.form == FileForm::none) {
            values.emplace_back("glued_line", std::to_string(glued->line));
            values.emplace_back("glued_label", label_in_sentence(glued->label));
            values.emplace_back("glued_offset", std::to_string(glued->offset));
            // The length of the pieces in which the reader takes a long line, which the sentence
            // sets against the offset.
            values.emplace_back("piece", std::to_string(line_piece_length));
            return explain(text::glued_begin_reason, text::glued_begin_remedy, ReadingDifference::glued_begin_line);
        }
        const auto after_ctrl_z = suitable(pitfalls.ctrl_z_end.begin_lines_after);
        // A Ctrl-Z with no suitable BEGIN line after it hides nothing this read needed, so the
        // finding is explained elsewhere.
        if (after_ctrl_z == pitfalls.ctrl_z_end.begin_lines_after.end())
            return false;
        values.emplace_back("ctrl_z_line", std::to_string(pitfalls.ctrl_z_end.line));
        // Two hexadecimal digits: Ctrl-Z is shown as 1A.
        values.emplace_back("ctrl_z_byte", format("%02X", static_cast<unsigned>(ctrl_z)));
        values.emplace_back("unread_line", std::to_string(after_ctrl_z->line));
        values.emplace_back("unread_label", label_in_sentence(after_ctrl_z->label));
        return explain(text::ctrl_z_reason, text::ctrl_z_remedy, ReadingDifference::ctrl_z);
    }
    if (read.finding != Finding::refused_block)
        return false;
    // The long line must belong to the very block that ended the read. One in another block is no
    // cause of this refusal, and the table's sentence on malformed blocks then stands.
    const auto long_line = std::find_if(pitfalls.long_lines.begin(), pitfalls.long_lines.end(),
                                        [&](const LongBase64Line& line) { return line.block_line == read.block_line; });
    if (long_line == pitfalls.long_lines.end())
        return false;
    values.emplace_back("long_line", std::to_string(long_line->line));
    values.emplace_back("long_line_length", std::to_string(long_line->characters));
    // The limit itself is printed beside the line's length, so the user can compare the two.
    values.emplace_back("longest_line", std::to_string(longest_base64_line));
    return explain(text::long_line_reason, text::long_line_remedy, ReadingDifference::long_base64_line);
}

// "a key (RSA 2048-bit) with its certificate, and 1 other certificate"
std::string contents_of(const InputFacts& facts)
{
    // One phrase per key, in the order of the facts, joined with "and"; the certificates that
    // belong to no key are counted after them.
    std::vector<std::string> keys;
    for (const KeyFact& key : facts.keys)
        keys.push_back(fill(key.own_certificate ? text::key_with_certificate : text::key_without_certificate,
                            {{"key", key.description}}));
    std::string contents = joined(keys, " and ");
    // Both counts are unsigned, so own_certificates must not exceed certificates. With 3
    // certificates of which 1 belongs to a key, 2 are left to mention.
    const std::size_t others = facts.certificates - facts.own_certificates;
    // Returns an empty string when there are neither keys nor certificates; not_pem_reason does
    // not use {contents} in that case.
    if (others == 0)
        return contents;
    const Values values = {{"count", std::to_string(others)}, {"plural", others == 1 ? "" : "s"}};
    // The joining words are left out when no key comes first: "2 other certificates" alone, but "a
    // key (...) with its certificate, and 2 other certificates" after one.
    return contents + (contents.empty() ? "" : ", and ") + fill(text::more_certificates, values);
}

// The remedy, and the reason's addition, that bring the two halves together.
void explain_other_half(const InputFacts& facts, Values& values, ExplainReport& report)
{
    // The need names the missing half: a file that needs a certificate is the key's file, and the
    // reverse.
    const bool certificate = facts.partner_need == PartnerNeed::certificate;
    values.emplace_back("partner", command_word(facts.partner));
    values.emplace_back("half", certificate ? "certificate" : "key");
    // combined_name is given the key's file first and the certificate's second, whichever of the
    // two is the input.
    values.emplace_back("combined", command_word(certificate ? combined_name(report.file, facts.partner)
                                                             : combined_name(facts.partner, report.file)));
    // No partner was found beside the file, so the remedy says where such files usually are and
    // the reason is left as it stands. Neither of these two templates uses the values added above.
    if (facts.partner.empty()) {
        report.remedy = fill(certificate ? text::certificate_to_find : text::key_to_find, values);
        return;
    }
    // Appends, so a reason must have been written before this runs.
    report.reason += fill(text::partner_reason, values);
    report.remedy = fill(certificate ? text::certificate_found : text::key_found, values);
}

}  // namespace

// Expects the reads, accepted, stream, passphrase and passphrase_needed to be set in the report,
// and writes reason, remedy and, for a reading pitfall, reading_difference. Works in three stages:
// complete the values, choose one explanation, then adjust the remedy and add to the reason.
void explain_verdict(const ExplainOptions& options, const Listing& listing, const InputFacts& facts,
                     ExplainReport& report)
{
    // The certificate is read after the key, so if that read took place its finding decides;
    // otherwise the key's does.
    const bool certificate_decides = report.certificate_read;
    // A reference into the report itself: the steps below may change its sentences but must leave
    // its two reads alone while this is in use.
    const ReadReport& read = certificate_decides ? report.certificate : report.key;
    const Explanation& explanation = explanation_of(read.finding);
    Values values = verdict_values(options, listing, report, read, certificate_decides);
    // The values that come from the facts. For an accepted file or a stream the facts are as
    // default-built, and the sentences chosen for those do not rest on them.
    values.emplace_back("form", file_form_name(facts.form));
    values.emplace_back("mac_iterations", std::to_string(facts.mac_iterations));
    values.emplace_back("contents", contents_of(facts));
    values.emplace_back("key", facts.keys.empty() ? std::string() : facts.keys.front().description);
    values.emplace_back("subject", printable(facts.first_subject));
    values.emplace_back("algorithm", facts.deciding_algorithm);
    // Empty unless the deciding block is mislabelled, and mislabelled_key_reason, which uses it,
    // is chosen only when it is not.
    values.emplace_back("structure", mislabelled_structure(facts));
    values.emplace_back("deciding_cipher", printable(facts.deciding_cipher));
    values.emplace_back("later_key", facts.later_key);
    values.emplace_back("repairs", damage_description(facts.repairs));
    values.emplace_back("stem", command_word(without_extension(report.file)));
    // Must come before any sentence is filled, because it changes what {convert} stands for in all
    // of them.
    if (facts.without_password) {
        // The names are C strings, so they are compared by content with strcmp; == would compare
        // addresses. The result is used without a test because verdict_values has added this
        // entry.
        const auto convert = std::find_if(values.begin(), values.end(),
                                          [](const auto& entry) { return std::strcmp(entry.first, "convert") == 0; });
        // For a file in.p12 and no passphrase file this gives "quorvane-convert --unencrypted
        // in.p12 in.p12.converted.pem", followed by the note. The old entry is overwritten, not
        // joined by a second one of the same name.
        convert->second =
            "quorvane-convert " + fill(text::without_password_convert, values) + text::without_password_note;
    }
    const auto explain = [&](const char* reason, const char* remedy) {
        report.reason = fill(reason, values);
        report.remedy = fill(remedy, values);
    };
    // Skipped for a stream, for which no pitfalls were gathered. A true result ends the function,
    // so none of the later steps replaces the remedy or adds to the reason.
    if (!report.stream && explain_reading_difference(read, certificate_decides, facts, values, report))
        return;
    // A stream comes before the trusted-certificate case, and both before the table. When the
    // certificate decides, the test further down short-circuits, so explain_from_facts is not
    // called and the table's certificate column is used.
    if (certificate_decides && read.finding == Finding::no_suitable_block && report.stream)
        explain(text::stream_reason, text::stream_remedy);
    else if (certificate_decides && read.finding == Finding::no_suitable_block && listing.trusted_line != 0)
        explain(text::trusted_only_reason, text::trusted_only_remedy);
    else if (certificate_decides || !explain_from_facts(facts, read, values, report)) {
        // The reader's facts, where they tell more, explain a key read;
        // else the finding does.
        if (!certificate_decides && read.finding == Finding::not_decodable &&
            find_key_label(read.label)->form == KeyBlockForm::pkcs8)
            explain(text::pkcs8_not_decodable_reason, text::new_key);
        else
            explain(explanation.reason, certificate_decides ? explanation.certificate_remedy : explanation.key_remedy);
    }
    // What the converter reads beyond the checker: repaired text, or the
    // other half of the file in the file beside it.
    const bool read_failed_for_lack = !certificate_decides || read.finding == Finding::no_suitable_block;
    // Replaces the remedy chosen above where the converter can do more; the first case that fits
    // wins. Repaired text comes first, then a certificate the converter finds in the same file.
    // The other half is sought last, and not when the key's algorithm is refused, since joining a
    // certificate to such a key would not make it accepted. For a foreign form it is offered only
    // if a partner was actually found.
    if (!report.accepted && facts.repairs != damage_none && facts.convertible)
        report.remedy = fill(text::repaired_remedy, values);
    else if (certificate_decides && read.finding == Finding::no_suitable_block && facts.convertible && !report.stream &&
             listing.trusted_line == 0)
        report.remedy = fill(text::certificate_elsewhere, values);
    else if (!report.accepted && read_failed_for_lack && facts.partner_need != PartnerNeed::none &&
             facts.deciding_algorithm.empty() && !facts.only_refused_keys &&
             (facts.foreign.form == FileForm::none || !facts.partner.empty()))
        explain_other_half(facts, values, report);
    // Added after the remedies so that it follows whatever reason stands by now, including a
    // mention of the partner file.
    if (certificate_decides && read.finding == Finding::no_suitable_block &&
        facts.foreign.form == FileForm::certificate_request)
        report.reason += fill(text::request_not_certificate, values);
    // Comes last because it qualifies the whole explanation: the check ran with an empty
    // passphrase, and the note says why, in one wording for a stream and another for a regular
    // file.
    if (report.passphrase_needed && report.passphrase == PassphraseUse::not_given)
        report.reason += "; " + fill(report.stream ? text::stream_not_asked : text::no_terminal, values);
}

}  // namespace quorvane

/*
 * Explains, for one or more credential files, what the tool's own check would conclude about each
 * and why. For a file, explain_file() first lists the blocks with the tool's scanner, which also
 * tells whether a passphrase is needed, then runs check_credentials() itself, so that the verdict
 * comes from the same code as the tool's. The two read reports it returns are turned into marked
 * blocks, warnings, a reason and a remedy, all gathered in one ExplainReport. That report is then
 * written as text or as one line of JSON. run_explain() parses the options, shares one passphrase
 * among the files and folds the verdicts into the exit status.
 */
#include "explain.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <getopt.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "credential_file.h"
#include "passphrase_input.h"
#include "pem_scanner.h"
#include "policy.h"

namespace quorvane {
namespace {

// Every text the explainer writes. In the sentences, {name} stands for a
// value of the file at hand (see fill()).
namespace text {

inline constexpr char usage[] = "usage: quorvane-explain [--json] [--passphrase-file FILE] CERTFILE...\n";
inline constexpr char help[] =
    "Tells, for each CERTFILE, what `Quorvane CERTFILE PASSPHRASE` would conclude, and why.\n"
    "\n"
    "  --json                  one JSON object per file and line\n"
    "  --passphrase-file FILE  the passphrase is FILE's first line (\"-\": standard input);\n"
    "                          otherwise it is asked on the terminal when a key needs it\n"
    "  --help                  this text\n"
    "  --version               the version\n"
    "\n"
    "Exit status: 0 when every file would be accepted, 1 when one would not, 2 for a usage\n"
    "error or an unreadable passphrase file.\n";
// The texts whose names end in _format are passed to fprintf as format strings: their conversions
// must match the arguments of the call in number and type, and a literal percent sign in them has
// to be doubled.
inline constexpr char version_format[] = "quorvane-explain %s\n";
inline constexpr char error_format[] = "quorvane-explain: %s\n";
inline constexpr char ask_prompt[] = "Passphrase of the encrypted keys (used for every file that needs one): ";

inline constexpr char accepted[] = "accepted";
inline constexpr char not_accepted[] = "not accepted";
inline constexpr char lines_heading[] = "  Quorvane writes after its banner:\n";
inline constexpr char no_lines[] = "  Quorvane writes nothing after its banner\n";
// The heading and the rows below must keep the same column widths (6, 24, 12 and 22), or the table
// no longer lines up. The last conversion of a row takes malformed_note or an empty string,
// directly after the "decides" column.
inline constexpr char blocks_heading_format[] = "  %6s  %-24s %-12s %-22s %s\n";
inline constexpr char block_row_format[] = "  %6ld  %-24s %-12s %-22s %s%s\n";
inline constexpr char no_blocks[] = "  no blocks\n";
inline constexpr char blocks_not_listed_format[] = "  ... and %zu more blocks, not listed\n";
inline constexpr char malformed_note[] = "  (malformed: the reading ends here)";
inline constexpr char cipher_refused_suffix[] = " (refused)";
inline constexpr char no_value[] = "-";

inline constexpr char passphrase_given[] = "given";
inline constexpr char passphrase_asked[] = "asked";
inline constexpr char passphrase_not_given[] = "not given";

// Appended to a reason after "; ", hence the lower-case start and no full stop.
inline constexpr char no_terminal[] =
    "no passphrase was given and there is no terminal to ask for it on, so the check ran with the empty "
    "passphrase, as `Quorvane {input} \"\"` would";

inline constexpr char role_key[] = "key";
inline constexpr char role_certificate[] = "certificate";

inline constexpr char listing_input_ended[] = "end of file";
inline constexpr char listing_malformed[] = "malformed block";
inline constexpr char listing_cannot_open[] = "cannot open";
inline constexpr char listing_out_of_memory[] = "out of memory";

// {passphrase_option} has no space after it because its value brings its own, and is empty without
// a passphrase file. With the file pw and the input site.pem this gives "quorvane-convert
// --passphrase-file pw site.pem site.converted.pem".
inline constexpr char convert_command[] = "quorvane-convert {passphrase_option}{input} {output}";
inline constexpr char convert[] = "convert it: {convert}";
inline constexpr char converted_suffix[] = ".converted.pem";
inline constexpr char nothing_to_do[] = "nothing to do";

inline constexpr char plain_certificate[] =
    "store the certificate unencrypted, as certificates usually are: openssl x509 -in {input} -out cert.pem (it asks "
    "for the phrase), then put cert.pem in place of the block at line {line}";

inline constexpr char trusted_only_reason[] =
    "the file's certificates are TRUSTED CERTIFICATE blocks (the first at line {trusted_line}), which Quorvane "
    "does not read: it reads only {labels}";
inline constexpr char trusted_only_remedy[] =
    "write the certificate as a plain CERTIFICATE block and append it: openssl x509 -in {input} -out cert.pem, "
    "then cat cert.pem >> {input}";

inline constexpr char pkcs8_not_decodable_reason[] =
    "the PKCS#8 key block at line {line} does not decode as an RSA, DSA or EC key: it holds a key of another "
    "algorithm (Ed25519 and Ed448 keys end here), or its data is damaged";
inline constexpr char pkcs8_not_decodable_remedy[] =
    "a new RSA or EC key, and a certificate for it, are needed: no conversion changes a key's algorithm";

inline constexpr char mismatch[] =
    "the certificate at line {certificate_line} does not belong to the key at line "
    "{key_line}: their public keys differ (Quorvane does not check this; quorvane-convert "
    "writes the key's own certificate after it, when the file holds it)";
inline constexpr char expired[] = "the certificate expired on {date}";
inline constexpr char not_yet_valid[] = "the certificate is not valid before {date}";
inline constexpr char small_rsa[] = "the RSA key has {bits} bits, fewer than 2048";
inline constexpr char weak_signature[] = "the certificate is signed with {digest} ({algorithm}), which clients refuse";
inline constexpr char later_keys[] =
    "later key blocks are never tried (line {lines}): only the first key block (line {key_line}) counts";
inline constexpr char readable_key[] = "the key is unencrypted and the file may be read by its group or others "
                                       "(mode {mode}): chmod go-rwx {input}";

}  // namespace text

// One sentence and one remedy per finding of a read; {what} names the read
// ("key" or "certificate"), {line}, {label} and {cipher} its deciding block.
struct Explanation {
    // Repeats the row's own index, so that the order of the table can be checked at compile time.
    Finding finding;
    const char* name;  // in the JSON output
    // The reason and the remedies are patterns for fill(): a placeholder used here must be among
    // the values explain_verdict() collects, otherwise it is printed literally, braces included.
    const char* reason;
    // Which of the two remedies is shown depends on the read that decided: the key's when no key
    // was obtained, the certificate's once a key was.
    const char* key_remedy;
    const char* certificate_remedy;
};

// The first row is reached only through a certificate read, since a key that is taken always leads
// to one. That is why its {line} and {label} are the certificate's, while the key has {key_line}
// and {key_label} of its own.
constexpr Explanation explanations[] = {
    {Finding::taken, "taken",
     "the key block at line {key_line} ({key_label}) opens and the certificate block at line {line} ({label}) is "
     "read",
     text::nothing_to_do, text::nothing_to_do},
    {Finding::cannot_open, "cannot_open", "the file cannot be opened: it is missing, or this user may not read it",
     "check the path, and that the user who runs Quorvane may read the file",
     "check the path, and that the user who runs Quorvane may read the file"},
    {Finding::no_suitable_block, "no_suitable_block", "no block labelled {labels} comes before the end of the file",
     "put the private key into the file, before or after the certificate: cat key.pem {input} > combined.pem",
     "append the certificate to the file: cat cert.pem >> {input}"},
    {Finding::refused_block, "refused_block",
     "a malformed block at line {line} ({label}) ends the reading before any {what}",
     "repair or remove the block at line {line}: its END line must match its BEGIN line and its data must be "
     "base64; OpenSSL's reader reads nothing past it",
     "repair or remove the block at line {line}: its END line must match its BEGIN line and its data must be "
     "base64; OpenSSL's reader reads nothing past it"},
    {Finding::header_too_long, "header_too_long",
     "the {what} block at line {line} has a header longer than the 16 KiB the reader keeps", text::convert,
     "remove the header lines of the certificate block at line {line}"},
    {Finding::out_of_memory, "out_of_memory", "memory ran out while reading the {what} block at line {line}",
     "run again with more memory available", "run again with more memory available"},
    {Finding::encrypted_pkcs8, "encrypted_pkcs8",
     "the first key block (line {line}) is PKCS#8 with password-based encryption (ENCRYPTED PRIVATE KEY), which is "
     "never accepted",
     text::convert, text::convert},
    {Finding::headers_not_accepted, "headers_not_accepted",
     "the {what} block at line {line} carries headers other than \"Proc-Type: 4,ENCRYPTED\" followed by "
     "\"DEK-Info: CIPHER,IV\"",
     text::convert, "remove the header lines of the certificate block at line {line}: a certificate needs none"},
    {Finding::cipher_not_accepted, "cipher_not_accepted",
     "DEK-Info names {cipher}, not one of the eight ciphers ({ciphers}), in the {what} block at line {line}",
     text::convert, text::plain_certificate},
    {Finding::pkcs8_with_headers, "pkcs8_with_headers",
     "the PRIVATE KEY block at line {line} carries encryption headers, which a PKCS#8 block may not have",
     text::convert, text::convert},
    {Finding::empty_passphrase, "empty_passphrase",
     "the {what} block at line {line} is encrypted ({cipher}) and the passphrase is empty: an empty passphrase "
     "never opens an encrypted key",
     "give the passphrase: quorvane-explain --passphrase-file FILE {input}; Quorvane takes it as its second "
     "argument",
     "give the passphrase: quorvane-explain --passphrase-file FILE {input}; Quorvane takes it as its second "
     "argument"},
    {Finding::no_phrase_typed, "no_phrase_typed",
     "the certificate block at line {line} is encrypted ({cipher}): Quorvane asks for the certificate's phrase on "
     "its console (\"Enter PEM pass phrase:\") and has no certificate unless the right one is typed there; the "
     "explainer does not ask, and counts it as not typed",
     text::convert, text::plain_certificate},
    {Finding::cipher_unavailable, "cipher_unavailable",
     "{cipher} is one of the eight ciphers, but this system cannot decrypt it (IDEA-CBC needs Botan; DES-CBC, "
     "RC2-CBC and RC4 need OpenSSL's legacy provider)",
     "install what it needs, or convert it where it can be decrypted: {convert}", text::convert},
    {Finding::decryption_failed, "decryption_failed",
     "the {what} block at line {line} ({cipher}) does not open with this passphrase: wrong passphrase, or damaged "
     "data",
     "check the passphrase (only its first 1024 bytes count); if it is right, the block is damaged: export the key "
     "again from where it came",
     "check the phrase; if it is right, the block is damaged: export the certificate again from where it came"},
    {Finding::not_decodable, "not_decodable",
     "the data of the {what} block at line {line} ({label}) does not decode as such: damaged data, or, for an "
     "encrypted block, a wrong passphrase",
     "export the key again from where it came", "export the certificate again from where it came"},
    {Finding::algorithm_not_accepted, "algorithm_not_accepted",
     "the key block at line {line} ({label}) holds a key that is not RSA, DSA or EC (Ed25519, X25519, Ed448, X448, "
     "DH, RSA-PSS and SM2 keys are refused)",
     "a new RSA or EC key, and a certificate for it, are needed: no conversion changes a key's algorithm",
     "a new RSA or EC key, and a certificate for it, are needed: no conversion changes a key's algorithm"},
};

// The table is indexed by the finding.
constexpr bool explanations_in_finding_order()
{
    // Evaluated by the compiler: each row must hold the finding whose number is its index, so
    // exchanging two rows breaks the build instead of giving a file the wrong reason.
    for (std::size_t index = 0; index < std::size(explanations); ++index)
        if (static_cast<std::size_t>(explanations[index].finding) != index)
            return false;
    // The size check catches a row left out at the end. It takes algorithm_not_accepted as the
    // last finding, so a finding appended after that one has to be named here instead.
    return std::size(explanations) == static_cast<std::size_t>(Finding::algorithm_not_accepted) + 1;
}
static_assert(explanations_in_finding_order(), "one explanation per finding, in the order of the findings");

// Indexes without a bounds check, relying on the assertion above.
const Explanation& explanation_of(Finding finding) { return explanations[static_cast<std::size_t>(finding)]; }

// Blocks listed in full per file; past it only the first key and the first
// certificate block are kept, and the others counted, so that a file of
// millions of blocks is explained in bounded memory.
constexpr std::size_t listed_block_limit = 1000;
// Later key blocks named in the warning; the others are counted.
constexpr std::size_t named_later_keys = 5;

using Values = std::vector<std::pair<const char*, std::string>>;

// The output has nowhere to report its own failure, so the results of the
// writes are not looked at.
template <typename... Arguments>
void print(std::FILE* out, const char* format, Arguments... arguments)
{
    // The arguments go through C's variable arguments, so strings must be passed as const char*. A
    // temporary such as printable(...).c_str() is fine: it lives until the whole call expression
    // has ended.
    static_cast<void>(std::fprintf(out, format, arguments...));
}

void put(const char* text, std::FILE* out) { static_cast<void>(std::fputs(text, out)); }

// `pattern` with each {name} replaced by its value in `values`; a brace
// that names no value stays as it is.
std::string fill(const char* pattern, const Values& values)
{
    std::string filled;
    // One pass over the pattern. Inserted values are not scanned again, so a file name that
    // contains "{line}" stays as it is, and a value that itself has placeholders must be filled
    // before it is added.
    for (const char* at = pattern; *at != '\0';) {
        const Values::value_type* value = nullptr;
        if (*at == '{') {
            const char* close = std::strchr(at, '}');
            if (close != nullptr) {
                // The name runs to the nearest closing brace. In "{ {line}" the first brace gives
                // the name " {line", which is not found; that brace is copied and the scan goes
                // on, so the second brace still finds "line". If a name occurs twice in the
                // values, the first entry wins.
                const std::string name(at + 1, close);
                const auto found =
                    std::find_if(values.begin(), values.end(), [&](const auto& entry) { return name == entry.first; });
                if (found != values.end()) {
                    value = &*found;
                    filled += value->second;
                    at = close + 1;
                }
            }
        }
        // A null value means that nothing was replaced here, so one character is copied. After a
        // replacement the position already stands behind the closing brace and must not move
        // again.
        if (value == nullptr)
            filled += *at++;
    }
    return filled;
}

// Text from the file (labels, cipher names) and file names may hold any
// bytes: control characters, C1 controls included, are shown as \xNN so
// that they cannot act on a terminal.
std::string printable(const std::string& raw)
{
    std::string shown;
    const auto escape = [&](unsigned char byte) {
        // Four characters and the terminator are needed, as in "\x1B".
        char escaped[8];
        static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\x%02X", byte));
        shown += escaped;
    };
    for (std::size_t index = 0; index < raw.size(); ++index) {
        // Plain char may be signed; without the cast a byte of 0x80 or more could be negative,
        // compare as less than 0x20 and break up ordinary UTF-8 text.
        const auto byte = static_cast<unsigned char>(raw[index]);
        const auto next = index + 1 < raw.size() ? static_cast<unsigned char>(raw[index + 1]) : 0U;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(byte);
            escape(next);
            ++index;
        } else if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else {
            shown += raw[index];
        }
    }
    return shown;
}

// A file name as one word of a POSIX shell command line.
std::string shell_word(const std::string& word)
{
    // Characters that no POSIX shell treats specially inside a word. A word made only of these is
    // left bare; one with anything else, or an empty one, is put in single quotes.
    static constexpr char plain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+=:,@%";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the name closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char character : word)
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    return printable(quoted + "'");
}

std::string converted_name(const std::string& input)
{
    static constexpr char pem_suffix[] = ".pem";
    const std::size_t suffix_length = sizeof pem_suffix - 1;
    std::string stem = input;
    // The comparison is strict, so a file called just ".pem" keeps its name as the stem. Thus
    // site.pem gives site.converted.pem, while both "site" and ".pem" only have the suffix
    // appended.
    if (stem.size() > suffix_length && stem.compare(stem.size() - suffix_length, suffix_length, pem_suffix) == 0)
        stem.resize(stem.size() - suffix_length);
    return stem + text::converted_suffix;
}

// "A, B, C or D"
template <typename Entry, std::size_t Count, typename Name>
std::string list_of(const Entry (&table)[Count], Name name, const char* last_separator)
{
    std::string listed;
    for (std::size_t index = 0; index < Count; ++index) {
        // The separator goes before each entry but the first, and the last entry gets
        // last_separator: three entries with " or " read "A, B or C", and a single one stands
        // alone.
        if (index > 0)
            listed += index + 1 == Count ? last_separator : ", ";
        listed += name(table[index]);
    }
    return listed;
}

const char* role_name(BlockRole role)
{
    switch (role) {
    case BlockRole::key:
        return text::role_key;
    case BlockRole::certificate:
        return text::role_certificate;
    case BlockRole::none:
        break;
    }
    return nullptr;
}

// The cipher a header's "DEK-Info: NAME,IV" line names, if it has one.
bool dek_info_cipher(const std::string& header, std::string& cipher)
{
    static constexpr char dek_info[] = "DEK-Info: ";
    const std::size_t prefix_length = sizeof dek_info - 1;
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find('\n', start);
        if (end == std::string::npos)
            end = header.size();
        // Compared only at the start of a line, so the same text further along a line does not
        // count. A remainder shorter than the prefix compares as different, without reading past
        // the end.
        if (header.compare(start, prefix_length, dek_info) == 0) {
            const std::size_t name = start + prefix_length;
            // The comma is looked for in the whole rest of the header, so the end of the line has
            // to bound it: a line without a comma must not borrow one from a later line.
            // "DEK-Info: AES-128-CBC,00FF" gives AES-128-CBC. A carriage return at the end of the
            // name is dropped.
            std::size_t name_end = std::min(header.find(',', name), end);
            if (name_end > name && header[name_end - 1] == '\r')
                --name_end;
            cipher = header.substr(name, name_end - name);
            return true;
        }
        start = end + 1;
    }
    return false;
}

ListedBlock describe(const PemBlock& block)
{
    ListedBlock listed;
    listed.line = block.line;
    listed.label = block.label;
    if (find_key_label(block.label) != nullptr)
        listed.suits = BlockRole::key;
    else if (is_certificate_label(block.label))
        listed.suits = BlockRole::certificate;
    // Encrypted here means only that a DEK-Info line is present; whether the remaining headers are
    // acceptable is left to the check. The cipher is kept even when it is refused, so that the
    // listing can name it.
    listed.encrypted = dek_info_cipher(block.header, listed.cipher);
    listed.cipher_accepted = listed.encrypted && find_pem_cipher(listed.cipher) != nullptr;
    return listed;
}

// What the listing learnt beyond the blocks themselves.
struct Listing {
    // Zero stands for no such block, both here and in trusted_line.
    long key_line = 0;                  // the first key block, which decides the key read
    // Taken from the first key block only, because the check tries no other key.
    bool key_needs_passphrase = false;  // it is traditional and encrypted with an accepted cipher
    std::vector<long> later_key_lines;  // the first few key blocks after it
    // Counts all later key blocks, including those whose lines are not kept.
    std::size_t later_keys = 0;
    long trusted_line = 0;  // the first TRUSTED CERTIFICATE block
};

// Every block of the file, in order, as the tool's scanner frames them: a
// filter that takes nothing makes it pass over, and show, each block, up to
// the end of the input or the malformed block that ends the reading.
Listing list_blocks(const char* path, ExplainReport& report)
{
    // Not a label the certificate read accepts, so such a block would otherwise go unexplained in
    // a file that holds no other certificate.
    static constexpr char trusted_label[] = "TRUSTED CERTIFICATE";
    Listing listing;
    auto file = make_credential_file();
    if (!open_credential_file(path, *file)) {
        report.listing_end = ListingEnd::cannot_open;
        return listing;
    }
    bool certificate_seen = false;
    const auto list = [&](const PemBlock& block) {
        ListedBlock listed = describe(block);
        bool first_of_its_kind = false;
        // The order of the branches matters: the first key block is recorded and kept, and each
        // key block after it falls through to the next branch, which only counts it for the
        // warning.
        if (listed.suits == BlockRole::key && listing.key_line == 0) {
            first_of_its_kind = true;
            listing.key_line = listed.line;
            listing.key_needs_passphrase =
                find_key_label(listed.label)->form == KeyBlockForm::traditional && listed.cipher_accepted;
        } else if (listed.suits == BlockRole::key) {
            if (listing.later_key_lines.size() < named_later_keys)
                listing.later_key_lines.push_back(listed.line);
            ++listing.later_keys;
        } else if (listed.suits == BlockRole::certificate && !certificate_seen) {
            first_of_its_kind = certificate_seen = true;
        } else if (listing.trusted_line == 0 && listed.label == trusted_label) {
            listing.trusted_line = listed.line;
        }
        // The limit does not apply to the first key and the first certificate block, since those
        // may decide a read. With 1500 certificates followed by one key, the first 1000
        // certificates and the key are listed, and 500 blocks are counted as not listed.
        if (report.blocks.size() < listed_block_limit || first_of_its_kind)
            report.blocks.push_back(std::move(listed));
        else
            ++report.blocks_not_listed;
    };
    PemBlock last;
    const ScanEnd end = read_first_suitable_block(
        *file, [](const std::string& /*label*/) { return false; }, last, list);
    file.reset();
    switch (end) {
    case ScanEnd::refused_block:
        report.listing_end = ListingEnd::malformed_block;
        // The block that ended the scan comes back in `last`. It is appended whatever the limit,
        // because it explains why nothing after it is read.
        report.blocks.push_back(describe(last));
        report.blocks.back().malformed = true;
        break;
    case ScanEnd::out_of_memory:
        report.listing_end = ListingEnd::out_of_memory;
        break;
    // The filter refuses every label, so `taken` does not come out of this scan; it is named so
    // that the switch covers the values without a default.
    case ScanEnd::taken:
    case ScanEnd::input_ended:
    case ScanEnd::header_too_long:
        report.listing_end = ListingEnd::input_ended;
        break;
    }
    return listing;
}

// The explainer does not ask for an encrypted certificate block's phrase:
// the tool would ask on its console, and the explainer never waits.
bool no_phrase(PasswordBuffer& /*phrase*/) { return false; }

void mark_deciding_blocks(ExplainReport& report)
{
    for (ListedBlock& block : report.blocks) {
        if (report.key.block_line != 0 && block.line == report.key.block_line)
            block.decides = BlockRole::key;
        else if (report.certificate_read && report.certificate.block_line != 0 &&
                 block.line == report.certificate.block_line)
            block.decides = BlockRole::certificate;
    }
}

// True only when both public keys encode and the encodings differ.
bool public_keys_differ(const EVP_PKEY* key, const X509* certificate)
{
    const X509_PUBKEY* certificate_key = X509_get_X509_PUBKEY(certificate);
    // Both functions encode a SubjectPublicKeyInfo structure, which makes the bytes comparable.
    // Called with a null pointer they only return the length, zero or less being a failure, which
    // is reported as "not known to differ" so that no false warning appears.
    const int key_length = i2d_PUBKEY(key, nullptr);
    const int certificate_length = i2d_X509_PUBKEY(certificate_key, nullptr);
    if (key_length <= 0 || certificate_length <= 0)
        return false;
    if (key_length != certificate_length)
        return true;
    std::vector<unsigned char> key_der(static_cast<std::size_t>(key_length));
    std::vector<unsigned char> certificate_der(static_cast<std::size_t>(certificate_length));
    // The encoders advance the pointer they are given past what they wrote, so a separate variable
    // is passed and set anew for the second buffer. A length other than the one announced also
    // counts as not known to differ.
    unsigned char* out = key_der.data();
    if (i2d_PUBKEY(key, &out) != key_length)
        return false;
    out = certificate_der.data();
    if (i2d_X509_PUBKEY(certificate_key, &out) != certificate_length)
        return false;
    return key_der != certificate_der;
}

std::string date_of(const ASN1_TIME* time)
{
    std::tm broken_down{};
    // Stays "?" when the time cannot be parsed. The longest usual result, such as "2030-01-31
    // 23:59:59 UTC", has 23 characters and fits.
    char written[32] = "?";
    if (ASN1_TIME_to_tm(time, &broken_down) == 1)
        static_cast<void>(std::strftime(written, sizeof written, "%Y-%m-%d %H:%M:%S UTC", &broken_down));
    return written;
}

bool is_weak_digest(int digest)
{
    // These are OpenSSL's numeric identifiers. NID_undef is not among them, so a signature without
    // a separate digest is not called weak.
    return digest == NID_md2 || digest == NID_md4 || digest == NID_md5 || digest == NID_sha1;
}

// Whether group or others may read `path`, and its permission bits.
bool readable_by_others(const char* path, unsigned& mode)
{
#ifdef _WIN32
    static_cast<void>(path);
    static_cast<void>(mode);
    return false;
#else
    struct stat status {};
    // stat() follows symbolic links, so the mode is that of the file itself. Pipes, devices and
    // files that cannot be examined give no warning.
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    mode = static_cast<unsigned>(status.st_mode) & 07777U;
    // Only the read bits count: 0640 and 0604 give true, 0600 and 0620 false. The caller may use
    // `mode` only after true, since it is not set on the other paths.
    return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
#endif
}

std::string later_key_lines(const Listing& listing)
{
    std::string lines;
    for (const long line : listing.later_key_lines)
        lines += (lines.empty() ? "" : ", ") + std::to_string(line);
    // With seven later keys the text holds five line numbers followed by " and 2 more".
    if (listing.later_keys > listing.later_key_lines.size())
        lines += " and " + std::to_string(listing.later_keys - listing.later_key_lines.size()) + " more";
    return lines;
}

void add_warnings(const CheckReport& check, const Listing& listing, ExplainReport& report)
{
    const EVP_PKEY* key = check.private_key.get();
    const X509* certificate = check.x509.get();
    Values values = {{"key_line", std::to_string(report.key.block_line)},
                     {"certificate_line", std::to_string(report.certificate.block_line)},
                     {"input", shell_word(report.file)}};
    // Captures `values` by reference, so each warning sees the values added just before it. Those
    // must be added before the call that needs them.
    const auto warn = [&](const char* pattern) { report.warnings.push_back(fill(pattern, values)); };
    if (key != nullptr && certificate != nullptr && public_keys_differ(key, certificate))
        warn(text::mismatch);
    if (certificate != nullptr) {
        // OpenSSL returns 0 when it cannot interpret the time, and neither comparison then holds,
        // so an unreadable date gives no warning. The two cases exclude each other, which matters
        // because both use {date} and fill() would take the first entry.
        if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
            values.emplace_back("date", date_of(X509_get0_notAfter(certificate)));
            warn(text::expired);
        } else if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
            values.emplace_back("date", date_of(X509_get0_notBefore(certificate)));
            warn(text::not_yet_valid);
        }
        const int signature = X509_get_signature_nid(certificate);
        int digest = NID_undef;
        // Splits the signature algorithm into its digest and key type, of which only the digest is
        // wanted. For sha1WithRSAEncryption the digest is SHA1, and the warning reads "signed with
        // SHA1 (sha1WithRSAEncryption)".
        if (OBJ_find_sigid_algs(signature, &digest, nullptr) == 1 && is_weak_digest(digest)) {
            values.emplace_back("digest", OBJ_nid2sn(digest));
            values.emplace_back("algorithm", OBJ_nid2ln(signature));
            warn(text::weak_signature);
        }
    }
    // A key of exactly 2048 bits gives no warning; one of 1024 bits does.
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1 && EVP_PKEY_get_bits(key) < 2048) {
        values.emplace_back("bits", std::to_string(EVP_PKEY_get_bits(key)));
        warn(text::small_rsa);
    }
    if (listing.later_keys > 0) {
        values.emplace_back("lines", later_key_lines(listing));
        warn(text::later_keys);
    }
    unsigned mode = 0;
    // The key read fills in the cipher name only from a DEK-Info header, so for a key that was
    // loaded an empty name means it was stored unencrypted.
    if (key != nullptr && report.key.cipher.empty() && readable_by_others(report.file.c_str(), mode)) {
        char octal[8];
        static_cast<void>(std::snprintf(octal, sizeof octal, "%04o", mode));
        values.emplace_back("mode", octal);
        warn(text::readable_key);
    }
}

void explain_verdict(const ExplainOptions& options, const Listing& listing, ExplainReport& report)
{
    // The certificate is read only after a key was obtained. If that read took place, the key is
    // settled and the certificate decides; otherwise the key's finding is the reason.
    const bool certificate_decides = report.certificate_read;
    const ReadReport& read = certificate_decides ? report.certificate : report.key;
    const Explanation& explanation = explanation_of(read.finding);
    const std::string labels = certificate_decides
                                   ? list_of(
                                         certificate_labels, [](const char* label) { return label; }, " or ")
                                   : list_of(
                                         key_labels, [](const KeyLabel& label) { return label.label; }, " or ");
    // Labels and cipher names come from the file and go through printable(), and file names
    // through shell_word(), before they enter a sentence. The finished reason and remedy can
    // therefore be written without further escaping.
    Values values = {
        {"what", certificate_decides ? text::role_certificate : text::role_key},
        {"line", std::to_string(read.block_line)},
        {"label", printable(read.label)},
        {"cipher", printable(read.cipher)},
        {"key_line", std::to_string(report.key.block_line)},
        {"key_label", printable(report.key.label)},
        {"ciphers", list_of(
                        pem_ciphers, [](const CipherRule& rule) { return rule.name; }, ", ")},
        {"labels", labels},
        {"trusted_line", std::to_string(listing.trusted_line)},
        {"input", shell_word(report.file)},
        {"output", shell_word(converted_name(report.file))},
        {"passphrase_option", options.passphrase_file != nullptr
                                  ? "--passphrase-file " + shell_word(options.passphrase_file) + " "
                                  : std::string()},
    };
    // Added after the others because it is built from them, and filled beforehand because fill()
    // does not look into the values it inserts.
    values.emplace_back("convert", fill(text::convert_command, values));
    // More precise than the general "no block" text: the file does hold certificates, but under a
    // label the tool passes over.
    if (certificate_decides && read.finding == Finding::no_suitable_block && listing.trusted_line != 0) {
        report.reason = fill(text::trusted_only_reason, values);
        report.remedy = fill(text::trusted_only_remedy, values);
    } else if (!certificate_decides && read.finding == Finding::not_decodable &&
               find_key_label(read.label)->form == KeyBlockForm::pkcs8) {
        report.reason = fill(text::pkcs8_not_decodable_reason, values);
        report.remedy = fill(text::pkcs8_not_decodable_remedy, values);
    } else {
        report.reason = fill(explanation.reason, values);
        report.remedy = fill(certificate_decides ? explanation.certificate_remedy : explanation.key_remedy, values);
    }
    // Added to whatever reason was chosen, since the check ran without a passphrase that the first
    // key block called for.
    if (report.passphrase_needed && report.passphrase == PassphraseUse::not_given)
        report.reason += "; " + fill(text::no_terminal, values);
}

const char* passphrase_name(PassphraseUse use)
{
    switch (use) {
    case PassphraseUse::given:
        return text::passphrase_given;
    case PassphraseUse::asked:
        return text::passphrase_asked;
    case PassphraseUse::not_given:
        break;
    }
    return text::passphrase_not_given;
}

const char* listing_end_name(ListingEnd end)
{
    switch (end) {
    case ListingEnd::malformed_block:
        return text::listing_malformed;
    case ListingEnd::cannot_open:
        return text::listing_cannot_open;
    case ListingEnd::out_of_memory:
        return text::listing_out_of_memory;
    case ListingEnd::input_ended:
        break;
    }
    return text::listing_input_ended;
}

std::string cipher_column(const ListedBlock& block)
{
    if (!block.encrypted)
        return text::no_value;
    return printable(block.cipher) + (block.cipher_accepted ? "" : text::cipher_refused_suffix);
}

const char* role_column(BlockRole role)
{
    const char* name = role_name(role);
    return name != nullptr ? name : text::no_value;
}

nlohmann::ordered_json role_json(BlockRole role)
{
    // A block without a role gets a JSON null rather than the "-" of the text table, so that
    // readers need not know that convention.
    const char* name = role_name(role);
    return name != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
}

}  // namespace

ExplainReport explain_file(const char* path, const ExplainOptions& options)
{
    // Does its work once per process and returns at once afterwards, so calling it for each file
    // costs nothing and explain_file() can also be used without run_explain().
    initialise_library();
    ExplainReport report;
    report.file = path;
    const Listing listing = list_blocks(path, report);
    report.passphrase_needed = listing.key_needs_passphrase;

    PasswordBuffer passphrase;
    // A passphrase already given is used for every file. Otherwise it is asked for only if the
    // first key block is traditional and names an accepted cipher: any other key is refused before
    // decryption or needs none.
    if (options.passphrase != nullptr) {
        // A copy, because check_credentials() wipes the buffer it is handed, and the caller's
        // passphrase must survive for the next file. The whole array is copied, terminator
        // included.
        std::memcpy(passphrase.text, options.passphrase->text, sizeof passphrase.text);
        report.passphrase = PassphraseUse::given;
    } else if (listing.key_needs_passphrase && options.ask && options.ask(passphrase)) {
        report.passphrase = PassphraseUse::asked;
    }
    CheckReport check = check_credentials(path, passphrase, no_phrase);
    passphrase.wipe();

    report.accepted = check.accepted();
    // failure_lines() looks at whether the key and the certificate are present, so it must run
    // before they are released below; the same holds for the warnings.
    for (const char* line : failure_lines(check))
        report.lines.emplace_back(line);
    report.key = check.key;
    report.certificate = check.certificate;
    report.certificate_read = check.certificate_read;
    mark_deciding_blocks(report);
    add_warnings(check, listing, report);
    // Nothing after this point needs the objects, since the verdict is worked out from the
    // findings in the report. The private key thus stays in memory no longer than the comparison
    // and the warnings require.
    check.x509.reset();
    check.private_key.reset();
    explain_verdict(options, listing, report);
    return report;
}

void write_text(const ExplainReport& report, std::FILE* out)
{
    print(out, "%s: %s\n", printable(report.file).c_str(), report.accepted ? text::accepted : text::not_accepted);
    if (report.lines.empty()) {
        put(text::no_lines, out);
    } else {
        put(text::lines_heading, out);
        for (const std::string& line : report.lines)
            print(out, "    %s\n", line.c_str());
    }
    if (report.blocks.empty()) {
        put(text::no_blocks, out);
    } else {
        print(out, text::blocks_heading_format, "line", "label", "suits", "cipher", "decides");
        for (const ListedBlock& block : report.blocks) {
            print(out, text::block_row_format, block.line, printable(block.label).c_str(), role_column(block.suits),
                  cipher_column(block).c_str(), role_column(block.decides),
                  block.malformed ? text::malformed_note : "");
        }
    }
    if (report.blocks_not_listed > 0)
        print(out, text::blocks_not_listed_format, report.blocks_not_listed);
    print(out, "  passphrase: %s\n", passphrase_name(report.passphrase));
    print(out, "  reason: %s\n", report.reason.c_str());
    print(out, "  remedy: %s\n", report.remedy.c_str());
    for (const std::string& warning : report.warnings)
        print(out, "  warning: %s\n", warning.c_str());
    put("\n", out);
}

std::string to_json_line(const ExplainReport& report)
{
    nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
    for (const ListedBlock& block : report.blocks) {
        nlohmann::ordered_json entry;
        entry["line"] = block.line;
        entry["label"] = block.label;
        entry["suits"] = role_json(block.suits);
        // Null when the block has no DEK-Info line, which keeps "not encrypted" apart from an
        // empty cipher name; cipher_accepted follows the same rule.
        entry["cipher"] = block.encrypted ? nlohmann::ordered_json(block.cipher) : nlohmann::ordered_json(nullptr);
        entry["cipher_accepted"] =
            block.encrypted ? nlohmann::ordered_json(block.cipher_accepted) : nlohmann::ordered_json(nullptr);
        entry["decides"] = role_json(block.decides);
        entry["malformed"] = block.malformed;
        blocks.push_back(std::move(entry));
    }
    nlohmann::ordered_json object;
    // The file name, like the labels above, is given raw and not through printable(), because JSON
    // has its own escapes for control characters.
    object["file"] = report.file;
    object["accepted"] = report.accepted;
    object["lines"] = report.lines;
    object["reason"] = report.reason;
    object["remedy"] = report.remedy;
    object["key_finding"] = explanation_of(report.key.finding).name;
    // Null when no key was obtained, because the certificate was then never looked for.
    object["certificate_finding"] = report.certificate_read
                                        ? nlohmann::ordered_json(explanation_of(report.certificate.finding).name)
                                        : nlohmann::ordered_json(nullptr);
    object["blocks"] = std::move(blocks);
    object["blocks_not_listed"] = report.blocks_not_listed;
    object["listing_end"] = listing_end_name(report.listing_end);
    object["warnings"] = report.warnings;
    object["passphrase"] = passphrase_name(report.passphrase);
    // The indent of -1 keeps the object on one line, as line-by-line readers expect. File names
    // and labels may hold bytes that are not UTF-8; the replace handler writes U+FFFD for them,
    // where the default one would throw.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run_explain(int argc, char** argv)
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"passphrase-file", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    const char* passphrase_file = nullptr;
    // getopt keeps its position in this global, so it is set back to the first argument in case
    // the options are parsed more than once in a process.
    optind = 1;
    // The short option string is empty: the letters are only return values that tell the long
    // options apart, and -j on the command line is a usage error. After the loop optind is the
    // index of the first file.
    for (int option = 0; (option = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            json = true;
            break;
        case 'p':
            passphrase_file = optarg;
            break;
        case 'h':
            put(text::usage, stdout);
            put(text::help, stdout);
            return 0;
        case 'v':
            print(stdout, text::version_format, QUORVANE_VERSION);
            return 0;
        default:
            put(text::usage, stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        put(text::usage, stderr);
        return 2;
    }
    // Done before anything else that might use OpenSSL, because the wiping allocator can be
    // installed only while the library has not allocated anything yet.
    initialise_library();

    ExplainOptions options;
    // The options keep a pointer to this buffer, and the lambda below refers to `typed` and
    // `asked`, so all three must outlive the loop over the files.
    PasswordBuffer given;
    if (passphrase_file != nullptr) {
        std::string error;
        if (!read_passphrase_file(passphrase_file, given, error)) {
            print(stderr, text::error_format, error.c_str());
            return 2;
        }
        options.passphrase = &given;
        options.passphrase_file = passphrase_file;
    }
    // Asked at most once, for the first file whose key needs it, and kept
    // for the others.
    enum class Asked { not_yet, typed, unavailable } asked = Asked::not_yet;
    PasswordBuffer typed;
    if (passphrase_file == nullptr) {
        options.ask = [&](PasswordBuffer& out) {
            // A failed attempt is remembered as well: without a terminal, or when nothing was
            // obtained from it, later files are not asked about again and run with no passphrase.
            if (asked == Asked::not_yet)
                asked = terminal_available() && ask_on_terminal(text::ask_prompt, typed) ? Asked::typed
                                                                                         : Asked::unavailable;
            if (asked != Asked::typed)
                return false;
            // Hands out a copy, since explain_file() wipes the buffer it passes in, while `typed`
            // has to serve the files still to come.
            std::memcpy(out.text, typed.text, sizeof out.text);
            return true;
        };
    }

    int status = 0;
    for (int index = optind; index < argc; ++index) {
        const ExplainReport report = explain_file(argv[index], options);
        if (json)
            print(stdout, "%s\n", to_json_line(report).c_str());
        else
            write_text(report, stdout);
        // Set and never cleared, so one file that is not accepted decides the exit status even if
        // later ones are accepted.
        if (!report.accepted)
            status = 1;
    }
    return status;
}

}  // namespace quorvane

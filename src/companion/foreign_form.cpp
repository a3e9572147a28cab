/*
 * Tells from a file's bytes which form it has when the reader finds nothing in it, or only half of
 * what it needs, and words why it does not serve and which commands make something of it that
 * does. recognise_foreign_form goes from the coarsest test to the finest: length, encoding, NUL
 * bytes, line ends, PEM labels, then the first line. Its ForeignFinding goes to
 * foreign_form_reason and foreign_form_remedy, which look the form up in form_texts and fill the
 * placeholders from values_of. The table also has texts for forms not recognised here, such as a
 * folder or JSON. The functions share only constant tables.
 */
#include "foreign_form.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "certificate_index.h"
#include "enum_table.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "path_parts.h"
#include "pem_label.h"
#include "shared_texts.h"
#include "text_format.h"
#include "text_repair.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// In the sentences, {input} stands for the file, {stem} for its name
// without its extension, {nss_folder} for its folder as NSS's tools name a
// database, {key_type} for an SSH key's type, {count} for a bundle's
// certificates and {plural} for the "s" after a count other than one; all
// file names as shell words.
namespace text {
// Appended to a finished reason, hence the leading semicolon. Its placeholder is not among those
// values_of lists itself, so it has to come from with_shared_texts.
constexpr char not_read[] = "; {pem_blocks_only}";
// Takes the place of a form's remedy, where a key's type rules it out in any format.
constexpr char new_key[] = "an SSH key of type {key_type} cannot serve: {accepted_only}, and "
                           "{no_algorithm_change}; {new_key_needed}";
// Continues a remedy that has just written {stem}.traditional.pem, so the file name here and in
// those remedies must stay the same.
constexpr char then_convert[] = ", then convert the new file with the key's certificate: quorvane-convert "
                                "{stem}.traditional.pem CERTFILE combined.pem";
// Here {input} itself serves as the certificate file, since the certificates stand in it beside
// the key.
constexpr char then_convert_beside[] = ", then convert the new file with the certificates beside the key: "
                                       "quorvane-convert {stem}.traditional.pem {input} {stem}.combined.pem";
}  // namespace text

// Reason and remedy are templates for fill; id and name are handed out as they are. A text a form
// has no use for is an empty string, not null: pem has a name but no reason, java_keystore a
// reason but no name.
struct FormText {
    FileForm form;
    const char* id;      // for programs
    const char* name;    // a form the reader reads, in a sentence
    const char* reason;  // a form people bring by mistake: what it is
    const char* remedy;  // and what makes of it what Quorvane reads
};

// The commands share one pattern. umask 077 keeps the new file to its owner, set -C makes > fail
// if the file is already there, and the parentheses keep both settings out of the user's shell.
// Where a command starts with `: >`, it creates the file empty under those rules, and the tool
// after it fills a file that is already private. Keep that order when changing one: a tool that
// created the file itself, outside the parentheses, would use the shell's ordinary umask.
constexpr FormText form_texts[] = {
    {FileForm::none, "", "", "", ""},
    {FileForm::empty, "empty", "empty", "{input} is empty",
     "the key and its certificate were never written into it: save or export them again from where they came, "
     "then convert them: quorvane-convert KEYFILE CERTFILE combined.pem"},
    {FileForm::pem, "pem", "PEM text", "", ""},
    {FileForm::pkcs12, "pkcs12", "PKCS#12 (binary)", "", ""},
    {FileForm::pkcs12_armoured, "pkcs12_pem", "PKCS#12 in a PEM block (-----BEGIN PKCS12-----)", "", ""},
    {FileForm::der_key, "der_key", "a private key in DER", "", ""},
    {FileForm::der_encrypted_key, "der_encrypted_key", "an encrypted PKCS#8 private key in DER", "", ""},
    {FileForm::der_certificate, "der_certificate", "a certificate in DER", "", ""},
    {FileForm::pkcs7_der, "pkcs7_der", "PKCS#7 certificates in DER",
     "{input} is a PKCS#7 bundle (DER, .p7b/.p7c) of {count} certificate{plural}: it holds no private key",
     "convert it with the key's file, which quorvane-convert reads beside it: quorvane-convert KEYFILE {input} "
     "combined.pem; or write its certificates as PEM into a new file: (set -C && openssl pkcs7 -inform DER "
     "-print_certs -in {input} > {stem}.certs.pem) ({set_c_refuses})"},
    {FileForm::unknown, "unknown", "not a form OpenSSL reads as keys or certificates", "", ""},
    {FileForm::directory, "directory", "", "{input} is a folder, not a file",
     "name the key's file and its certificate's file in it, and convert them into one: quorvane-convert "
     "{input}/KEYFILE {input}/CERTFILE combined.pem"},
    {FileForm::utf16_text, "utf16_text", "",
     "{input} is text in UTF-16 (as some Windows programs save it), where Quorvane reads no PEM block",
     "write it as UTF-8 into a new file only you can read: (umask 077 && set -C && iconv -f UTF-16 -t UTF-8 "
     "{input} > {stem}.utf8.pem) (iconv is in libc-bin; {set_c_refuses}), and use "
     "that file"},
    {FileForm::cr_only_text, "cr_only_text", "",
     "{input} is text whose lines end in CR alone (as old Mac programs write it), where Quorvane reads no PEM block",
     "write it with LF line ends into a new file only you can read: (umask 077 && set -C && tr '\\r' '\\n' < "
     "{input} > {stem}.lf.pem) ({set_c_refuses}), and use that file"},
    {FileForm::openssh_private_key, "openssh_private_key", "",
     "{input} is an OpenSSH private key ({key_type}), in OpenSSH's own format",
     "write the key as a traditional PEM key, on a new copy only you can read (ssh-keygen rewrites the file it is "
     "given; {set_c_refuses}): (umask 077 && set -C && : > {stem}.traditional.pem) && "
     "cp {input} {stem}.traditional.pem && ssh-keygen -p -m PEM -f {stem}.traditional.pem (openssh-client; it asks "
     "for the passphrase)"},
    {FileForm::openssh_public_key, "openssh_public_key", "",
     "{input} is an OpenSSH public key ({key_type}): it holds no private key",
     "use the file of the private key (ssh-keygen keeps it beside the public key, named without .pub), with a "
     "certificate for that key"},
    {FileForm::putty_key_v2, "putty_key_v2", "", "{input} is a PuTTY private key, version 2 (.ppk, {key_type})",
     "write the key as a traditional PEM key into a new file only you can read ({set_c_refuses}): (umask 077 && set -C "
     "&& : > {stem}.traditional.pem) && puttygen {input} -O private-openssh -o "
     "{stem}.traditional.pem "
     "(putty-tools; it asks for the passphrase)"},
    {FileForm::putty_key_v3, "putty_key_v3", "", "{input} is a PuTTY private key, version 3 (.ppk, {key_type})",
     "write the key as a traditional PEM key into a new file only you can read ({set_c_refuses}): (umask 077 && set -C "
     "&& : > {stem}.traditional.pem) && puttygen {input} -O private-openssh -o "
     "{stem}.traditional.pem "
     "(putty-tools 0.75 or later; it asks for the passphrase)"},
    {FileForm::ssh2_private_key, "ssh2_private_key", "",
     "{input} is an SSH2 private key in the ssh.com (Tectia) format",
     "write the key as a traditional PEM key into a new file only you can read ({set_c_refuses}): (umask 077 && set -C "
     "&& : > {stem}.traditional.pem) && puttygen {input} -O private-openssh -o "
     "{stem}.traditional.pem "
     "(putty-tools; it asks for the passphrase)"},
    {FileForm::ssh2_public_key, "ssh2_public_key", "",
     "{input} is an SSH2 public key in the RFC 4716 format: it holds no private key",
     "use the file of the private key, with a certificate for that key"},
    {FileForm::pkcs7_pem, "pkcs7", "",
     "{input} is a PKCS#7 bundle (PEM) of {count} certificate{plural}: it holds no private key",
     "convert it with the key's file, which quorvane-convert reads beside it: quorvane-convert KEYFILE {input} "
     "combined.pem; or write its certificates as PEM into a new file: (set -C && openssl pkcs7 -print_certs -in "
     "{input} > {stem}.certs.pem) ({set_c_refuses})"},
    {FileForm::certificate_request, "certificate_request", "",
     "{input} is a certificate signing request, not a certificate: it asks a certificate authority for one, and "
     "holds no private key",
     "send it to the certificate authority; then convert the key it was made from with the certificate issued: "
     "quorvane-convert KEYFILE CERTFILE combined.pem"},
    {FileForm::java_keystore, "java_keystore", "", "{input} is a Java keystore (JKS)",
     "write it as PKCS#12, a file only you can read, with Java's keytool (default-jre-headless): (umask 077 && "
     "keytool -importkeystore -srckeystore {input} -destkeystore {stem}.p12 -deststoretype PKCS12), then convert "
     "that: quorvane-convert {stem}.p12 {stem}.pem"},
    {FileForm::java_jceks, "java_jceks", "", "{input} is a Java keystore (JCEKS)",
     "write it as PKCS#12, a file only you can read, with Java's keytool (default-jre-headless): (umask 077 && "
     "keytool -importkeystore -srckeystore {input} -srcstoretype JCEKS -destkeystore {stem}.p12 -deststoretype "
     "PKCS12), then convert that: quorvane-convert {stem}.p12 {stem}.pem"},
    {FileForm::nss_database, "nss_database", "",
     "{input} is a file of an NSS database (as Firefox, Thunderbird and Red Hat's tools keep keys)",
     "export the key and its certificate as PKCS#12 into a new file only you can read with pk12util "
     "(libnss3-tools; {set_c_refuses}): (umask 077 && set -C && : > cert.p12) && "
     "pk12util -o cert.p12 -n NICKNAME -d {nss_folder} (certutil -L -d {nss_folder} lists the nicknames), then "
     "convert that: quorvane-convert cert.p12 cert.pem"},
    {FileForm::dropbear_private_key, "dropbear_private_key", "", "{input} is a Dropbear private key ({key_type})",
     "write it in OpenSSH's format into a new file only you can read, then that as a traditional PEM key: (umask "
     "077 && dropbearconvert dropbear openssh {input} {stem}.traditional.pem) (dropbear-bin) && ssh-keygen -p -m "
     "PEM -f {stem}.traditional.pem (openssh-client; it rewrites the new file)"},
    {FileForm::kubernetes_secret_yaml, "kubernetes_secret_yaml", "",
     "{input} is a Kubernetes TLS Secret in YAML (kubectl get secret -o yaml)",
     "get the Secret as JSON, which quorvane-convert reads, into a new file only you can read ({set_c_refuses}): "
     "(umask 077 && set -C && kubectl get secret NAME -o json > {stem}.json), then convert that: quorvane-convert "
     "{stem}.json {stem}.converted.pem"},
    {FileForm::json_pem, "json_pem", "",
     "{input} is JSON holding PEM text in its strings (as cfssl and Vault hand it out, or jq prints it without -r), "
     "not PEM text",
     "convert it: quorvane-convert reads the key and certificates inside: quorvane-convert {input} "
     "{stem}.converted.pem"},
    {FileForm::json_base64_pem, "json_base64_pem", "",
     "{input} is JSON holding base64 of PEM text (as Traefik's acme.json and a Kubernetes TLS Secret hold it), not "
     "PEM text",
     "convert it: quorvane-convert reads the key and certificates inside: quorvane-convert {input} "
     "{stem}.converted.pem"},
};

// text_of relies on this order. A form added after json_base64_pem needs both its row in the table
// and its name here as the last value.
static_assert(in_enum_order(form_texts, FileForm::json_base64_pem, [](const FormText& entry) { return entry.form; }),
              "one text per form, in the order of the forms");

// The form's value is the row's index, with no search and no range check, so only declared values
// of FileForm may come in.
const FormText& text_of(FileForm form) { return form_texts[static_cast<std::size_t>(form)]; }

// The SSH key types Quorvane's algorithms cover: RSA, DSA and ECDSA keys
// that live in files (not on a security key).
bool key_type_can_serve(const std::string& type)
{
    // The ECDSA prefix takes in every curve, such as ecdsa-sha2-nistp256. Security key types start
    // with "sk-" and so match nothing here; neither do ssh-ed25519 or an empty type.
    return type == "ssh-rsa" || type == "ssh-dss" || starts_with(type, "ecdsa-sha2-");
}

std::string_view as_text(const unsigned char* data, std::size_t length)
{
    return {reinterpret_cast<const char*>(data), length};
}

// The rest of the line from `at`, without its end.
std::string rest_of_line(const unsigned char* data, std::size_t length, std::size_t at)
{
    // Stopping at CR as well as LF gives the same line for a file with CRLF ends, so the callers
    // can compare labels and key types exactly.
    std::string line;
    for (; at < length && data[at] != '\n' && data[at] != '\r'; ++at)
        line += static_cast<char>(data[at]);
    return line;
}

// The labels of the file's BEGIN lines, as the PEM reader would see them.
struct Labels {
    bool readable = false;              // a key, a certificate or a PKCS#12 block: the input reader's form
    bool readable_key = false;          // a key or a PKCS#12 block
    bool readable_certificate = false;  // a certificate or a PKCS#12 block
    // Later foreign blocks do not replace the first, because a finding names one form. foreign_at
    // means something only when this is not none.
    FileForm first_foreign = FileForm::none;
    std::size_t foreign_at = 0;  // where that block's BEGIN line starts
};

// Compares whole labels. A result of none says only that the label is not one of these;
// scan_labels then asks label_holds what the block holds.
FileForm foreign_label(const std::string& label)
{
    if (label == "OPENSSH PRIVATE KEY")
        return FileForm::openssh_private_key;
    if (label == pkcs7_label)
        return FileForm::pkcs7_pem;
    if (label == "CERTIFICATE REQUEST" || label == "NEW CERTIFICATE REQUEST")
        return FileForm::certificate_request;
    return FileForm::none;
}

// Walks the data byte by byte and sorts the label of each BEGIN line into one of two groups:
// foreign forms, of which the first is kept with its place, and blocks the reader takes, which set
// the flags. Only the labels are looked at here; whether a block decodes is not checked.
Labels scan_labels(const unsigned char* data, std::size_t length)
{
    static constexpr char begin[] = "-----BEGIN ";
    Labels labels;
    for (std::size_t at = 0; at < length; ++at) {
        // A BEGIN counts only at the start of the data or right after LF, so one that is indented
        // or quoted within a line is passed over.
        if ((at != 0 && data[at - 1] != '\n') || !starts_with(as_text(data + at, length - at), begin))
            continue;
        // sizeof counts the closing NUL, so the label starts 11 bytes on. From "-----BEGIN
        // CERTIFICATE-----" that leaves "CERTIFICATE-----", which is cut at the dashes to
        // "CERTIFICATE"; without closing dashes the rest of the line is the label.
        std::string label = rest_of_line(data, length, at + sizeof begin - 1);
        const std::size_t dashes = label.find("-----");
        label.resize(dashes != std::string::npos ? dashes : label.size());
        const FileForm form = foreign_label(label);
        if (form != FileForm::none && labels.first_foreign == FileForm::none) {
            labels.first_foreign = form;
            labels.foreign_at = at;
        }
        // A foreign block must not set the flags below, or recognise_foreign_form would take the
        // file for one the reader can use.
        if (form != FileForm::none)
            continue;
        const LabelHolds holds = label_holds(label);
        // A PKCS#12 block counts for both halves, as it can carry the key and its certificate
        // together.
        labels.readable_key = labels.readable_key || holds == LabelHolds::key || holds == LabelHolds::pkcs12;
        labels.readable_certificate = labels.readable_certificate || holds == LabelHolds::certificate ||
                                      holds == LabelHolds::trusted_certificate || holds == LabelHolds::pkcs12;
        labels.readable = labels.readable_key || labels.readable_certificate;
    }
    return labels;
}

// An SSH string: a 32-bit big-endian length, then the bytes.
bool ssh_string(const unsigned char*& at, const unsigned char* end, std::string* value)
{
    // Reads one string and moves `at` past it: 00 00 00 07 followed by "ssh-rsa" moves it 11
    // bytes. A null value skips the string. After a failure `at` may already stand behind the
    // length, so callers give up rather than read on.
    if (end - at < 4)
        return false;
    const std::uint32_t length = (std::uint32_t{at[0]} << 24U) | (std::uint32_t{at[1]} << 16U) |
                                 (std::uint32_t{at[2]} << 8U) | std::uint32_t{at[3]};
    at += 4;
    // The length comes from the file, so it is compared with the bytes left before anything is
    // copied or `at` moves over it.
    if (static_cast<std::uint32_t>(end - at) < length)
        return false;
    if (value != nullptr)
        value->assign(reinterpret_cast<const char*>(at), length);
    at += length;
    return true;
}

// The type of an OpenSSH private key, from its public part, which is never
// encrypted: "openssh-key-v1", cipher, KDF, KDF options, key count, then
// the first public key, whose first string is its type.
std::string openssh_key_type(const unsigned char* data, std::size_t length)
{
    const ErrorQueueClearedOnExit clear_errors;
    BioPtr view(BIO_new_mem_buf(data, static_cast<int>(length)));
    char* name = nullptr;
    char* header = nullptr;
    OpensslBytes body;
    const bool read = view && PEM_read_bio_ex(view.get(), &name, &header, &body.data, &body.length, 0) == 1;
    // PEM_read_bio_ex allocates both texts. They get their owners before the first return below,
    // so that each way out frees them.
    const OpensslTextPtr owned_name(name);
    const OpensslTextPtr owned_header(header);
    static constexpr char magic[] = "openssh-key-v1";
    // The format ends its magic with a NUL, which sizeof includes: 15 bytes are compared and then
    // skipped.
    if (!read || body.length < static_cast<long>(sizeof magic) || std::memcmp(body.data, magic, sizeof magic) != 0)
        return {};
    const unsigned char* at = body.data + sizeof magic;
    const unsigned char* end = body.data + body.length;
    std::string public_key;
    std::string type;
    // The three nulls skip the cipher, the KDF and its options; the 4 bytes checked last are the
    // key count, which is stepped over unread.
    if (!ssh_string(at, end, nullptr) || !ssh_string(at, end, nullptr) || !ssh_string(at, end, nullptr) || end - at < 4)
        return {};
    at += 4;
    if (!ssh_string(at, end, &public_key))
        return {};
    const auto* key_at = reinterpret_cast<const unsigned char*>(public_key.data());
    // The public key is itself a run of SSH strings packed into one, so the same reader is used a
    // second time, now inside it. A blob that is cut short gives an empty type.
    return ssh_string(key_at, key_at + public_key.size(), &type) ? type : std::string();
}

bool is_ssh_public_key_line(const std::string& line, std::string& type)
{
    // Prefixes, and more of them than key_type_can_serve accepts: a key that cannot serve still
    // has to be recognised, so that the message can name its type.
    static constexpr const char* types[] = {"ssh-rsa",     "ssh-dss",         "ssh-ed25519",   "ssh-ed448",
                                            "ecdsa-sha2-", "sk-ssh-ed25519@", "sk-ecdsa-sha2-"};
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return false;
    for (const char* known : types) {
        if (starts_with(line, known)) {
            // The type is the whole first word, not the prefix that matched: "ecdsa-sha2-nistp256
            // AAAA" matches "ecdsa-sha2-" and gives "ecdsa-sha2-nistp256". Without a match, type
            // is left as it was.
            type = line.substr(0, space);
            return true;
        }
    }
    return false;
}

std::size_t pkcs7_certificates(const PKCS7* bundle)
{
    // OpenSSL gives -1 as the size of a null stack; without the max, the cast would turn that into
    // a huge count.
    return static_cast<std::size_t>(std::max(sk_X509_num(bundle_certificates(bundle)), 0));
}

std::size_t pem_pkcs7_certificates(const unsigned char* data, std::size_t length)
{
    const ErrorQueueClearedOnExit clear_errors;
    BioPtr view(BIO_new_mem_buf(data, static_cast<int>(length)));
    const Pkcs7Ptr bundle(view ? PEM_read_bio_PKCS7(view.get(), nullptr, nullptr, nullptr) : nullptr);
    return pkcs7_certificates(bundle.get());
}

// Binary forms, told by their first bytes or by what they decode as.
// A Dropbear private key (dropbearkey's file): the key's SSH type as an SSH
// string, then its numbers; empty when the data does not start so.
std::string dropbear_key_type(const unsigned char* data, std::size_t length)
{
    static constexpr const char* types[] = {
        "ssh-rsa", "ssh-dss", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
    const unsigned char* at = data;
    std::string type;
    // A string that fills the whole file is refused too, since the key's numbers have to follow
    // its type.
    if (!ssh_string(at, data + length, &type) || at == data + length)
        return {};
    return std::find(std::begin(types), std::end(types), type) != std::end(types) ? type : std::string();
}

// Tries the forms from the cheapest and surest mark to the least: a Dropbear type, fixed magic
// bytes, then a full decode as DER. The form stays none when nothing fits. Each comparison first
// checks the length, because a file may be shorter than the mark looked for.
ForeignFinding recognise_binary(const unsigned char* data, std::size_t length)
{
    ForeignFinding finding;
    if (finding.key_type = dropbear_key_type(data, length); !finding.key_type.empty()) {
        finding.form = FileForm::dropbear_private_key;
        return finding;
    }
    static constexpr unsigned char jks_magic[] = {0xFE, 0xED, 0xFE, 0xED};
    static constexpr unsigned char jceks_magic[] = {0xCE, 0xCE, 0xCE, 0xCE};
    // Berkeley DB's hash magic, at offset 12, in either byte order (cert8.db, key3.db).
    static constexpr unsigned char berkeley_hash_little[] = {0x61, 0x15, 0x06, 0x00};
    static constexpr unsigned char berkeley_hash_big[] = {0x00, 0x06, 0x15, 0x61};
    // The magic takes 4 bytes from here, so a file needs at least 16 for the comparison.
    constexpr std::size_t berkeley_magic_at = 12;
    if (length >= sizeof jks_magic && std::memcmp(data, jks_magic, sizeof jks_magic) == 0) {
        finding.form = FileForm::java_keystore;
    } else if (length >= sizeof jceks_magic && std::memcmp(data, jceks_magic, sizeof jceks_magic) == 0) {
        finding.form = FileForm::java_jceks;
    } else if (starts_with(as_text(data, length), "SQLite format 3") &&
               (contains_text(data, length, "nssPublic") || contains_text(data, length, "nssPrivate"))) {
        finding.form = FileForm::nss_database;
        // Many programs keep SQLite files, so the header alone does not decide: one of NSS's own
        // table names must occur as well. The flag later makes values_of write "sql:" before the
        // folder instead of "dbm:".
        finding.sqlite = true;
    } else if (length >= berkeley_magic_at + 4 &&
               (std::memcmp(data + berkeley_magic_at, berkeley_hash_little, 4) == 0 ||
                std::memcmp(data + berkeley_magic_at, berkeley_hash_big, 4) == 0)) {
        finding.form = FileForm::nss_database;
    } else {
        const ErrorQueueClearedOnExit clear_errors;
        const unsigned char* cursor = data;
        const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, static_cast<long>(length)));
        // A successful d2i call moves the cursor past what it read, so it is set back before the
        // data is tried as another structure.
        cursor = data;
        // Tried only when the data is no PKCS#7 at all. A PKCS#7 structure that is not a
        // certificate bundle therefore leaves the form at none.
        const X509ReqPtr request(bundle ? nullptr : d2i_X509_REQ(nullptr, &cursor, static_cast<long>(length)));
        if (is_certificate_bundle(bundle.get())) {
            finding.form = FileForm::pkcs7_der;
            finding.certificates = pkcs7_certificates(bundle.get());
        } else if (request) {
            finding.form = FileForm::certificate_request;
        }
    }
    return finding;
}

// Builds the placeholder values afresh for one finding and one file name. The key type is text out
// of the file, so it passes through printable before it reaches a message. The database prefix is
// joined to the folder before command_word, so that the two make a single shell word.
Values values_of(const ForeignFinding& finding, const std::string& input)
{
    const std::string folder = folder_of(input);
    return with_shared_texts({
        {"input", command_word(input)},
        {"stem", command_word(without_extension(input))},
        {"key_type", printable(finding.key_type.empty() ? std::string("of a type not told") : finding.key_type)},
        {"count", std::to_string(finding.certificates)},
        {"plural", finding.certificates == 1 ? "" : "s"},
        {"nss_folder", command_word((finding.sqlite ? "sql:" : "dbm:") + folder)},
    });
}

// Names the forms whose type foreign_form_remedy judges. The ssh.com forms stay out because no
// type is read for them: the empty type would fail key_type_can_serve and replace their own
// remedy.
bool is_ssh_key(FileForm form)
{
    return form == FileForm::openssh_private_key || form == FileForm::openssh_public_key ||
           form == FileForm::dropbear_private_key || form == FileForm::putty_key_v2 || form == FileForm::putty_key_v3;
}

// A Kubernetes TLS Secret as kubectl prints it in YAML: its kind and its
// two entries (under data, base64, or stringData, as text), told by their
// keys alone.
bool is_kubernetes_tls_secret_yaml(const unsigned char* data, std::size_t length)
{
    // The kind has to start a line, either the file's first or one after LF, so an indented one,
    // as inside a list, does not count. The two entry names may stand anywhere.
    return (starts_with(as_text(data, length), "kind: Secret") || contains_text(data, length, "\nkind: Secret")) &&
           contains_text(data, length, "tls.crt:") && contains_text(data, length, "tls.key:");
}

// A private key of a form told by its first line: PuTTY's, or ssh.com's
// SSH2; none for any other.
FileForm private_key_on_first_line(const unsigned char* data, std::size_t length, std::string& key_type)
{
    const std::string first_line = rest_of_line(data, length, 0);
    for (const auto& [prefix, form] : {std::pair{"PuTTY-User-Key-File-2: ", FileForm::putty_key_v2},
                                       std::pair{"PuTTY-User-Key-File-3: ", FileForm::putty_key_v3}}) {
        if (starts_with(first_line, prefix)) {
            // What follows the prefix is the type: "PuTTY-User-Key-File-2: ssh-rsa" gives
            // "ssh-rsa". In the other outcomes key_type is left untouched.
            key_type = first_line.substr(std::strlen(prefix));
            return form;
        }
    }
    if (starts_with(first_line, "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"))
        return FileForm::ssh2_private_key;
    return FileForm::none;
}

}  // namespace

// Returns at the first form that fits, so the order of the tests matters. A form of none means
// that nothing foreign was found: either the reader can use the file as it is, or no test here
// knows it.
ForeignFinding recognise_foreign_form(const unsigned char* data, std::size_t length)
{
    ForeignFinding finding;
    if (length == 0) {
        finding.form = FileForm::empty;
        return finding;
    }
    // Has to come before the NUL test: plain ASCII letters in UTF-16 have a NUL as every other
    // byte, and the file would go to recognise_binary.
    if (utf16_order(data, length) != Utf16Order::none) {
        finding.form = FileForm::utf16_text;
        return finding;
    }
    // One NUL anywhere makes the file binary; the tests below it are for text.
    if (std::memchr(data, '\0', length) != nullptr)
        return recognise_binary(data, length);
    // Has to come before scan_labels, which accepts a BEGIN only after LF and so would miss each
    // block but one at the very start.
    if (has_cr_only_line_ends(data, length) && contains_text(data, length, "-----BEGIN ")) {
        finding.form = FileForm::cr_only_text;
        return finding;
    }
    // A form is named where the file has nothing the reader reads, and
    // where it stands for the half the file lacks: a private key of another
    // form beside certificates, a signing request beside a key.
    const Labels labels = scan_labels(data, length);
    // Certificates followed by an OpenSSH key make the file readable, yet the key the reader needs
    // is in the foreign block. This flag keeps such a file from being passed as complete just
    // below.
    const bool key_form_lacking_key = labels.first_foreign == FileForm::openssh_private_key && !labels.readable_key;
    const bool request_lacking_certificate =
        labels.first_foreign == FileForm::certificate_request && !labels.readable_certificate;
    // A file that gets in here is readable and neither case applies. A PKCS#7 block beside a
    // readable key, for one, ends here with the form none.
    if (labels.readable && !key_form_lacking_key && !request_lacking_certificate) {
        // PuTTY and ssh.com keys have no PEM label, so scan_labels cannot see them. With
        // certificates but no key found, the first line is checked for one.
        if (!labels.readable_key)
            finding.form = private_key_on_first_line(data, length, finding.key_type);
        finding.beside_certificates = finding.form != FileForm::none;
        return finding;
    }
    finding.form = labels.first_foreign;
    finding.beside_certificates = key_form_lacking_key && labels.readable_certificate;
    // Both helpers read the first PEM block they meet, so they are given the data from the foreign
    // BEGIN line on; from the start of the file they could meet a certificate instead.
    if (finding.form == FileForm::openssh_private_key)
        finding.key_type = openssh_key_type(data + labels.foreign_at, length - labels.foreign_at);
    else if (finding.form == FileForm::pkcs7_pem)
        finding.certificates = pem_pkcs7_certificates(data + labels.foreign_at, length - labels.foreign_at);
    if (finding.form != FileForm::none)
        return finding;
    // Reached only when the labels showed neither a readable block nor a foreign one, so the first
    // line has to decide.
    finding.form = private_key_on_first_line(data, length, finding.key_type);
    if (finding.form != FileForm::none)
        return finding;
    const std::string first_line = rest_of_line(data, length, 0);
    if (starts_with(first_line, "---- BEGIN SSH2 PUBLIC KEY ----"))
        finding.form = FileForm::ssh2_public_key;
    else if (is_ssh_public_key_line(first_line, finding.key_type))
        finding.form = FileForm::openssh_public_key;
    else if (is_kubernetes_tls_secret_yaml(data, length))
        finding.form = FileForm::kubernetes_secret_yaml;
    return finding;
}

// The pointer leads to a string literal and stays valid for the whole run. A form without a name
// gives an empty string.
const char* file_form_name(FileForm form) { return text_of(form).name; }

const char* file_form_id(FileForm form) { return text_of(form).id; }

std::string foreign_form_reason(const ForeignFinding& finding, const std::string& input)
{
    const Values values = values_of(finding, input);
    std::string reason = fill(text_of(finding.form).reason, values);
    // These two reasons already say that no PEM block is read, so the general ending would say it
    // twice; a folder or an empty file does not call for it either.
    const bool text_damage = finding.form == FileForm::utf16_text || finding.form == FileForm::cr_only_text;
    if (finding.form != FileForm::directory && finding.form != FileForm::empty && !text_damage)
        reason += fill(text::not_read, values);
    return reason;
}

std::string foreign_form_remedy(const ForeignFinding& finding, const std::string& input)
{
    const Values values = values_of(finding, input);
    // Comes before the form's own remedy, because rewriting an ssh-ed25519 key in another format
    // would still leave a key that cannot serve. This holds for public keys as well.
    if (is_ssh_key(finding.form) && !key_type_can_serve(finding.key_type))
        return fill(text::new_key, values);
    std::string remedy = fill(text_of(finding.form).remedy, values);
    // These are the forms whose remedy ends with a new {stem}.traditional.pem, which holds the key
    // alone and still has to be joined with a certificate. The other remedies are complete as they
    // stand in the table.
    const bool rewritten = finding.form == FileForm::openssh_private_key ||
                           finding.form == FileForm::dropbear_private_key || finding.form == FileForm::putty_key_v2 ||
                           finding.form == FileForm::putty_key_v3 || finding.form == FileForm::ssh2_private_key;
    if (rewritten)
        remedy += fill(finding.beside_certificates ? text::then_convert_beside : text::then_convert, values);
    return remedy;
}

}  // namespace quorvane

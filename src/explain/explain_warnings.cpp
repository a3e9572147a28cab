/*
 * Looks over the key and certificate that a check has loaded, the listing of the file's blocks and
 * the file's permissions, and appends a sentence to the report for each problem found.
 * add_warnings runs the tests in a fixed order, which is also the order of the warnings. Either
 * the key or the certificate may be null, and the tests that need it are then passed over. Each
 * finding first adds its facts to a shared list of named values, from which its pattern's
 * placeholders are filled, so the report's file name and block lines must be set beforehand.
 */
#include "explain_warnings.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "explain_format.h"

namespace quorvane {
namespace {

namespace text {
constexpr char mismatch[] = "the certificate at line {certificate_line} does not belong to the key at line "
                            "{key_line}: their public keys differ (Quorvane does not check this; quorvane-convert "
                            "writes the key's own certificate after it, when the file holds it)";
constexpr char expired[] = "the certificate expired on {date}";
constexpr char not_yet_valid[] = "the certificate is not valid before {date}";
constexpr char small_rsa[] = "the RSA key has {bits} bits, fewer than {recommended_bits}";
constexpr char weak_signature[] = "the certificate is signed with {digest} ({algorithm}), which clients refuse";
constexpr char later_keys[] =
    "later key blocks are never tried (line {lines}): only the first key block (line {key_line}) counts";
constexpr char readable_key[] = "the key is unencrypted and the file may be read by its group or others "
                                "(mode {mode}): chmod go-rwx {input}";
}  // namespace text

// Fewer bits than this, and clients refuse an RSA key.
constexpr int recommended_rsa_bits = 2048;

// True only when both public keys encode and the encodings differ.
bool public_keys_differ(const EVP_PKEY* key, const X509* certificate)
{
    // This pointer belongs to the certificate and must not be freed. Called with a null output,
    // the i2d functions only return the length of the encoding.
    const X509_PUBKEY* certificate_key = X509_get_X509_PUBKEY(certificate);
    const int key_length = i2d_PUBKEY(key, nullptr);
    const int certificate_length = i2d_X509_PUBKEY(certificate_key, nullptr);
    // A key that cannot be encoded proves nothing, so it counts as no difference and draws no
    // mismatch warning.
    if (key_length <= 0 || certificate_length <= 0)
        return false;
    if (key_length != certificate_length)
        return true;
    std::vector<unsigned char> key_der(static_cast<std::size_t>(key_length));
    std::vector<unsigned char> certificate_der(static_cast<std::size_t>(certificate_length));
    // i2d moves the pointer it is given past the bytes it writes, so it gets a separate variable,
    // which is set again for the second buffer.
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
    // The "?" stays when the time cannot be converted. A date such as "2031-01-31 23:59:59 UTC"
    // takes 23 characters and its terminator, so it fits in the 32.
    std::tm broken_down{};
    char written[32] = "?";
    if (ASN1_TIME_to_tm(time, &broken_down) == 1)
        static_cast<void>(std::strftime(written, sizeof written, "%Y-%m-%d %H:%M:%S UTC", &broken_down));
    return written;
}

bool is_weak_digest(int digest)
{
    // NID_undef is not in the list, so a signature without a separate digest, such as Ed25519, is
    // not called weak.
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
    // stat follows symbolic links, so the mode judged is that of the target. On a false return
    // here, mode is left as the caller set it.
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640, which
    // counts as readable through its group bit, while 0600 does not.
    mode = static_cast<unsigned>(status.st_mode) & 07777U;
    return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
#endif
}

std::string later_key_lines(const Listing& listing)
{
    std::string lines;
    for (const long line : listing.later_key_lines)
        lines += (lines.empty() ? "" : ", ") + std::to_string(line);
    if (listing.later_keys > listing.later_key_lines.size())
        lines += " and " + std::to_string(listing.later_keys - listing.later_key_lines.size()) + " more";
    return lines;
}

}  // namespace

void add_warnings(const CheckReport& check, const Listing& listing, ExplainReport& report)
{
    const EVP_PKEY* key = check.private_key.get();
    const X509* certificate = check.x509.get();
    Values values = {{"key_line", std::to_string(report.key.block_line)},
                     {"certificate_line", std::to_string(report.certificate.block_line)},
                     {"input", command_word(report.file)}};
    // The values are captured by reference, so a value added later is seen by the next call; add
    // it before calling warn.
    const auto warn = [&](const char* pattern) { report.warnings.push_back(fill(pattern, values)); };
    if (key != nullptr && certificate != nullptr && public_keys_differ(key, certificate))
        warn(text::mismatch);
    if (certificate != nullptr) {
        // X509_cmp_current_time returns 0 on an error, so a date it cannot read gives no warning.
        // The else keeps "date" to a single entry in the values.
        if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
            values.emplace_back("date", date_of(X509_get0_notAfter(certificate)));
            warn(text::expired);
        } else if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
            values.emplace_back("date", date_of(X509_get0_notBefore(certificate)));
            warn(text::not_yet_valid);
        }
        const int signature = X509_get_signature_nid(certificate);
        int digest = NID_undef;
        // Splits the signature algorithm into its parts to get the digest: sha1WithRSAEncryption
        // gives SHA1 and a warning, sha256WithRSAEncryption gives SHA256 and none.
        if (OBJ_find_sigid_algs(signature, &digest, nullptr) == 1 && is_weak_digest(digest)) {
            values.emplace_back("digest", OBJ_nid2sn(digest));
            values.emplace_back("algorithm", OBJ_nid2ln(signature));
            warn(text::weak_signature);
        }
    }
    // The type is tested first because the limit suits RSA alone: a 256-bit elliptic curve key
    // would fall below it. An RSA key of exactly 2048 bits passes.
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1 && EVP_PKEY_get_bits(key) < recommended_rsa_bits) {
        values.emplace_back("bits", std::to_string(EVP_PKEY_get_bits(key)));
        values.emplace_back("recommended_bits", std::to_string(recommended_rsa_bits));
        warn(text::small_rsa);
    }
    if (listing.later_keys > 0) {
        values.emplace_back("lines", later_key_lines(listing));
        warn(text::later_keys);
    }
    unsigned mode = 0;
    // An empty cipher name is taken to mean an unencrypted key. The file is looked up last, only
    // when the other two tests hold, and that call sets the mode printed below.
    if (key != nullptr && report.key.cipher.empty() && readable_by_others(report.file.c_str(), mode)) {
        char octal[8];
        // The mode is at most 07777, so it prints as four octal digits, such as "0644", and fits
        // the buffer.
        static_cast<void>(std::snprintf(octal, sizeof octal, "%04o", mode));
        values.emplace_back("mode", octal);
        warn(text::readable_key);
    }
}

}  // namespace quorvane

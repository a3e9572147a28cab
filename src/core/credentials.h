// Reading the credential file, once the library is prepared
// (openssl_library.h): one read for the private key and one for the
// certificate. Each read opens the file, finds the first block it may take
// as OpenSSL's PEM reader would, closes the file, and says in a report which
// block decided and why. The lines the tool writes, and the companions'
// explanations, are both drawn from those reports.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "openssl_library.h"
#include "openssl_ptr.h"
#include "passphrase_buffer.h"

namespace quorvane {

// Why a read ended as it did.
enum class Finding {
    object_read,                    // the object was read
    cannot_open,                    // the file could not be opened
    no_suitable_block,              // the input ended before a block with a suitable label
    refused_block,                  // a malformed block ended the reading first
    header_too_long,                // the deciding block's header is longer than any the reader keeps
    out_of_memory,                  // memory ran out during the read
    encrypted_pkcs8,                // "ENCRYPTED PRIVATE KEY": no password-based scheme is available
    headers_not_accepted,           // encryption headers other than "Proc-Type: 4,ENCRYPTED" and "DEK-Info:"
    cipher_not_accepted,            // DEK-Info names a cipher outside the accepted eight
    pkcs8_with_headers,             // a "PRIVATE KEY" block that carries encryption headers
    empty_passphrase,               // an encrypted key and no passphrase
    no_phrase_typed,                // an encrypted certificate block and no phrase from the console
    cipher_unavailable,             // an accepted cipher that this system cannot decrypt
    decryption_failed,              // wrong passphrase, or damaged data
    not_decodable,                  // the block's data is not a key, or not a certificate
    algorithm_not_accepted,         // a key, but not RSA, DSA or EC
    pkcs8_under_traditional_label,  // a PKCS#8 key in a block labelled for the algorithm's own form
    curve_not_known,                // an EC key on a named curve the application's OpenSSL lacks
};

// What one read saw and concluded.
struct ReadReport {
    Finding finding = Finding::no_suitable_block;
    long block_line = 0;  // the deciding or the refused block's "-----BEGIN " line; 0 when none
    std::string label;    // that block's label
    std::string cipher;   // the cipher its DEK-Info names, if it has one
    std::string curve;    // for curve_not_known, the curve's name
};

// The first private-key block of `certfile`, opened with `passphrase`, if it
// is RSA, DSA or EC and protected, if at all, by one of the accepted ciphers.
PkeyPtr load_private_key(const char* certfile, const char* passphrase, ReadReport& report);

// How the certificate read gets a phrase for a certificate block that
// carries encryption headers: it fills `phrase` or returns false.
using PhraseSource = bool (*)(PassphraseBuffer& phrase);

// OpenSSL's console prompt, as the tool's certificate read uses it.
bool prompt_on_console(PassphraseBuffer& phrase);

// No phrase ever: for the companions, which run the tool's check without
// asking on its console (the explainer never waits; the converter's output
// has no encrypted certificate block).
inline bool no_console_phrase(PassphraseBuffer& /*phrase*/) { return false; }

// The first certificate block of `certfile`.
X509Ptr load_certificate(const char* certfile, PhraseSource phrase_source, ReadReport& report);

// A whole check, as the tool runs it: the library's preparation, the key
// read, then, only when a key came, the certificate read, all in the
// checker's default library context whatever the thread's default is. The passphrase is
// wiped once the key read is done. A preparation that failed (memory ran
// out) ends the check as a key read that ran out of memory, and OpenSSL is
// not called again.
struct CheckReport {
    ReadReport key;
    ReadReport certificate;
    bool certificate_read = false;  // false when no key came, so it was never tried
    PkeyPtr private_key;
    X509Ptr x509;

    [[nodiscard]] bool accepted() const { return private_key && x509; }
};

CheckReport check_credentials(const char* certfile, PassphraseBuffer& passphrase, PhraseSource phrase_source);

// The lines the tool writes after its banner for a check, in order, without
// their newlines; none when it is accepted. Fixed in size, so that writing
// them needs no memory.
struct FailureLines {
    std::array<const char*, 3> lines{};
    std::size_t count = 0;

    [[nodiscard]] const char* const* begin() const { return lines.data(); }
    [[nodiscard]] const char* const* end() const { return lines.data() + count; }
    void add(const char* line) { lines.at(count++) = line; }
};

FailureLines failure_lines(const CheckReport& report);

// Writes each line on standard error.
void write_lines(const FailureLines& lines);

}  // namespace quorvane

// What the input reader finds in a user's files, and what it decides of
// it: the form a file is in, the keys that opened and those that did not
// (with why), the certificates, each key's own certificate, and the key the
// converter takes. The texts that name these are in input_texts.cpp, and
// those that name the forms in foreign_form.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foreign_form.h"
#include "openssl_ptr.h"

namespace quorvane {

// Why a read, or the reading of one key, ended.
enum class InputError {
    none,
    cannot_read,               // the file could not be opened or read
    too_large,                 // over input_limit
    not_credentials,           // nothing in it reads as a key or a certificate
    too_many_iterations,       // a count over iteration_limit
    unusable_iteration_count,  // a count that is not a positive number
    scrypt_too_costly,         // scrypt's N*r*p over scrypt_cost_limit
    too_much_work,             // the run's keys together over its work limit (iterations: the limit)
    not_tried,                 // an earlier key opened with its certificate: this one was not needed
    passphrase_needed,         // no passphrase, and no terminal to ask on
    wrong_passphrase,          // a key did not open: wrong passphrase, or damaged data
    wrong_pkcs12_passphrase,   // the PKCS#12 MAC does not verify
    pkcs12_mac_unsupported,    // the PKCS#12 MAC is PBMAC1, which this OpenSSL cannot check
    pkcs12_unreadable,         // the PKCS#12 contents do not decrypt
    key_unreadable,            // an unencrypted key that does not decode
    bad_encryption_header,     // a traditional block's headers cannot be read
    cipher_unavailable,        // a traditional block's or a PBES2 key's cipher, which this OpenSSL lacks
    no_key,                    // read, but no private key in it
};

struct InputFailure {
    InputError cause = InputError::none;
    int system_error = 0;           // cannot_read
    std::string cipher;             // cipher_unavailable
    std::string algorithm;          // key_unreadable: the algorithm its PKCS#8 structure names, when known
    const char* counted = nullptr;  // too_many_iterations, unusable_iteration_count, scrypt_too_costly: what asks
    long long iterations = 0;       // too_many_iterations; scrypt_too_costly: N*r*p
    [[nodiscard]] bool failed() const { return cause != InputError::none; }
};

// The line that reports `failure` of the file `path`.
std::string input_error_line(const InputFailure& failure, const char* path);

// Why one key was passed over, as a clause ("wrong passphrase, or damaged
// data").
const char* key_failure_clause(InputError cause);

// The most a file is read: a key with its chain takes a few KiB, a bundle
// of every public authority's certificate well under one MiB.
inline constexpr std::size_t input_limit = std::size_t{4} << 20;

// A PEM block's place among a file's blocks, from 0, as OpenSSL's reader
// and the checker's scanner both frame them.
inline constexpr std::size_t not_a_block = static_cast<std::size_t>(-1);

// Why the converter cannot take a key that opened; fit when it can.
enum class KeyUnfit {
    fit,
    curve_not_known,         // on a named curve the application's OpenSSL does not know
    algorithm_not_accepted,  // of an algorithm Quorvane does not accept
    no_own_certificate,      // no certificate of its own among the inputs
};

struct InputKey {
    PkeyPtr key;
    std::string origin;               // "the key block at line 19 (RSA PRIVATE KEY)", "key 2 of the PKCS#12 contents"
    std::size_t block = not_a_block;  // the PEM block it was read from; not_a_block for other forms
    std::string label;                // that block's label
    std::size_t position = 0;         // among the file's keys, opened or not, from 0
    int own_certificate = -1;         // the index of its certificate in `certificates`, when there is one
    bool opened_with_cut_passphrase = false;  // only the passphrase's first passphrase_capacity bytes open it
    // The key itself, whatever its certificates (key_algorithm_unfit),
    // decided once as it is read: the look at its curve costs an encoding.
    KeyUnfit algorithm_unfit = KeyUnfit::fit;
    // From a PEM block: its data is the algorithm's own structure (PKCS#1,
    // SEC 1, DSA's), not PKCS#8's PrivateKeyInfo.
    bool algorithm_structure = false;
};

struct KeyNotOpened {
    std::string origin;
    std::size_t position = 0;
    InputFailure failure;
    std::size_t block = not_a_block;  // as for InputKey
    std::string label;
};

// A certificate that decodes only with its names' strings retagged (bytes
// that are not UTF-8 in a UTF8String, which the application's OpenSSL reads
// as they are), and the DER it came in, to be written as it came.
struct CertificateAsRead {
    X509Ptr certificate;  // a reference of its own, so that the pointer names it while this lives
    std::vector<unsigned char> der;
};

// The DER `certificate` came in, when it is one of `table`'s; null for any
// other, which OpenSSL writes as it came.
const std::vector<unsigned char>* der_as_read(const std::vector<CertificateAsRead>& table, const X509* certificate);

struct InputContents {
    FileForm form = FileForm::empty;       // of the reader's forms
    bool mac_present = false;              // PKCS#12
    long long mac_iterations = 0;          // PKCS#12, with a MAC; -1 for a count that is not a positive number
    bool encrypted_contents = false;       // PKCS#12: parts that only the passphrase opens
    bool opened_without_password = false;  // PKCS#12: it has no password, or the empty one
    ForeignFinding foreign;                // what the file is, when it is a form people bring by mistake
    unsigned repairs = 0;                  // the TextDamage repaired before reading
    std::vector<InputKey> keys;            // in the file's order
    std::vector<KeyNotOpened> keys_not_opened;
    std::vector<X509Ptr> certificates;  // in the file's order
    std::vector<CertificateAsRead> certificates_as_read;
    InputFailure failure;  // what ended the read; none while anything was read
    // The key the converter takes, among `keys`: the first that opened with
    // its own certificate and can be written as a key block Quorvane
    // accepts; none when no key is fit (key_unfit says why).
    std::optional<std::size_t> taken;
};

// How many keys the read found, opened or not.
inline std::size_t keys_found(const InputContents& input) { return input.keys.size() + input.keys_not_opened.size(); }

// The key itself, whatever its certificates: whether its algorithm is
// accepted and, for an EC key, whether its curve is one the application knows.
KeyUnfit key_algorithm_unfit(const EVP_PKEY* key);

KeyUnfit key_unfit(const InputKey& key);

// The key the converter takes (InputContents::taken); null when there is
// none.
const InputKey* key_to_convert(const InputContents& input);
InputKey* key_to_convert(InputContents& input);

// "RSA 2048-bit"
std::string key_description(const EVP_PKEY* key);

// The certificate's subject, one line.
std::string certificate_subject(const X509* certificate);

}  // namespace quorvane

// Every form a user brings a key and its certificates in, read in one
// place: PEM text in any form (traditional keys, PKCS#8 plain and encrypted,
// several keys, chains, TRUSTED CERTIFICATE, an armoured PKCS#12), a DER key
// or certificate, and PKCS#12 with or without a MAC. The file is read whole
// through the tool's own wiped buffer, up to input_limit, into memory that
// OpenSSL wipes; every derivation is held to its limits (derivation_limits.h)
// before any passphrase is tried. PKCS#12 is read in input_pkcs12.cpp.
//
// Without a passphrase source the file is only recognised and described:
// its form, a PKCS#12 file's MAC and iteration counts, and what it holds
// unencrypted. With one, every key that opens is read, with the
// certificates; a key that does not open is noted with why, and the reading
// goes on to the next.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "derivation_limits.h"
#include "foreign_form.h"
#include "openssl_ptr.h"
#include "passphrase_input.h"

namespace quorvane {

enum class InputForm {
    empty,              // nothing in the file
    pem,                // PEM text
    pkcs12,             // PKCS#12, binary
    pkcs12_armoured,    // PKCS#12 in a PEM block labelled PKCS12
    der_key,            // a private key, DER (traditional or PKCS#8)
    der_encrypted_key,  // an encrypted PKCS#8 key, DER
    der_certificate,    // a certificate, DER
    der_pkcs7,          // a PKCS#7 bundle of certificates, DER
    unknown,            // none of these
};

// "PEM text", "PKCS#12 (binary)", ...
const char* input_form_name(InputForm form);

// The form's stable name for programs: "pem", "pkcs12", ...
const char* input_form_id(InputForm form);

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

struct InputKey {
    PkeyPtr key;
    std::string origin;               // "the key block at line 19 (RSA PRIVATE KEY)", "key 2 of the PKCS#12 contents"
    std::size_t block = not_a_block;  // the PEM block it was read from; not_a_block for other forms
    std::string label;                // that block's label
    std::size_t position = 0;         // among the file's keys, opened or not, from 0
    int own_certificate = -1;         // the index of its certificate in `certificates`, when there is one
    bool opened_with_cut_passphrase = false;  // only the passphrase's first passphrase_capacity bytes open it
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
    InputForm form = InputForm::empty;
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
};

// Reads `path`, every key it holds. Without `passphrase`, only recognises
// and describes it: nothing protected is opened. With it, the passphrase is
// asked on the terminal, naming the file, the first time a protected part
// needs it. Runs in the converter's library context.
InputContents read_input_file(const char* path, PassphraseSource* passphrase);

// One of the inputs read together: what it is, what was repaired, whether
// it gave a key or a certificate, and what ended its read.
struct InputPart {
    const char* path;
    ForeignFinding foreign;
    unsigned repairs;
    bool held_anything;
    InputFailure failure;
};

// Reads the files `paths` as one input, for the converter: their keys in
// order, each named with its file when there are several, and their
// certificates, each once, in order. The read of the first file that fails
// ends it. Only the first usable key is wanted: once a key of an accepted
// algorithm whose certificate any of the files holds has opened, the
// protected keys after it, in that file and the later ones, are not tried
// (noted as not_tried). The files' derivations together run at most
// `work_limit` iterations.
InputContents read_input_files(const std::vector<const char*>& paths, PassphraseSource& passphrase,
                               std::vector<InputPart>& parts, long long work_limit = read_work_limit);

// Describes the open file `descriptor` as read_input_file describes a path
// without a passphrase, and closes it.
InputContents read_input_descriptor(int descriptor);

// "RSA 2048-bit"
std::string key_description(const EVP_PKEY* key);

// The key quorvane-convert takes: the first that opened with its own
// certificate and can be written as a key block Quorvane accepts; null when
// there is none.
const InputKey* key_to_convert(const InputContents& input);

// The certificate's subject, one line.
std::string certificate_subject(const X509* certificate);

}  // namespace quorvane

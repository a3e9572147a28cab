// The traditional PEM encryption of a block, in one place: its headers
// ("Proc-Type: 4,ENCRYPTED", then "DEK-Info: CIPHER,IVHEX"), the key PEM
// derives from a passphrase, and the decryption and encryption of the data.
// Two policies read the headers: the checker's, which takes only the
// accepted set as the 0.9.8 reader took it, and the converter's, which
// takes any cipher this OpenSSL has so that it can rewrite old files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "openssl_ptr.h"
#include "policy.h"

namespace quorvane {

// What the checker's grammar found in a block's header text.
enum class PemHeaders {
    none,                 // no headers: the block is not encrypted
    accepted,             // encrypted with `cipher`, an accepted cipher
    not_accepted,         // headers other than the two lines, in that order, or a bad IV
    cipher_not_accepted,  // DEK-Info names a cipher outside the accepted set
};

struct CheckedHeaders {
    PemHeaders verdict = PemHeaders::none;
    // The accepted name found, else what DEK-Info names up to "," or the
    // line's end; empty when the headers end before a DEK-Info line.
    std::string cipher_name;
    const CipherRule* cipher = nullptr;        // the accepted set's entry, when there is one
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};  // zero for a cipher without one, as the salt then is
};

// The checker's grammar, as the 0.9.8 reader took the headers: the text
// starts with "Proc-Type: 4,ENCRYPTED" exactly, the next line with
// "DEK-Info: ", then a cipher name of upper-case letters, digits and '-'
// that must be in the accepted set, one separator of any kind, and the IV in
// hex, as many digits as the cipher's IV needs (RC4 needs none). Anything
// else refuses: DEK-Info alone or first, another header between them,
// "4,MIC-ONLY", another case. It is what the explainer's listing needs of a
// block: `verdict` says whether the checker will read it, refuse its
// headers, or refuse its cipher, and `cipher_name` names the cipher.
CheckedHeaders check_pem_headers(const std::string& header_text);

// How a decryption ended.
enum class PemDecryption { decrypted, failed, cipher_unavailable, out_of_memory };

// The checker's decryption of a block its grammar accepted, in place, with
// the padding stripped: the provider's cipher, or the fallback library where
// OpenSSL lacks it. `failed` for a wrong passphrase or damaged data.
PemDecryption decrypt_accepted_block(const CheckedHeaders& headers, const char* passphrase, unsigned char* data,
                                     long& length);

// The converter's reading of the headers: "DEK-Info:" anywhere in the text,
// the cipher name up to a blank, ',' or the line's end, as OpenSSL 3 reads
// it, then the IV in hex after ',' or blanks. Any cipher `context` has is
// taken, and an accepted cipher this OpenSSL lacks but the fallback library
// decrypts.
struct InputHeaders {
    std::string cipher_name;
    CipherPtr cipher;                           // OpenSSL's, when it has the cipher
    const CipherRule* fallback_rule = nullptr;  // else the accepted set's entry the fallback decrypts
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
};

enum class InputHeadersRead { read, not_readable, cipher_unavailable };

// Whether a block's header text carries encryption headers the converter
// must decrypt: its first line is "Proc-Type:" naming ENCRYPTED.
bool has_encryption_headers(const char* header_text);

InputHeadersRead read_input_headers(OSSL_LIB_CTX* context, const char* header_text, InputHeaders& headers);

// Decrypts `length` bytes into `plain` (empty when called; the caller wipes
// it), with the padding stripped; the key is derived from the first
// `passphrase_bytes` bytes of `passphrase`, uncut, as the programs that write
// such files derive it.
PemDecryption decrypt_input_block(const InputHeaders& headers, const char* passphrase, std::size_t passphrase_bytes,
                                  const unsigned char* data, long length, std::vector<unsigned char>& plain);

// Whether the converter can write a block under `rule`: OpenSSL has the
// cipher in `context`, or the fallback library encrypts it.
bool can_encrypt_with(OSSL_LIB_CTX* context, const CipherRule& rule);

// Writes `der` as an encrypted traditional block labelled `label`: the two
// headers, a blank line and the base64 text, with a fresh random IV. RC4 has
// no IV, and OpenSSL 3 reads "DEK-Info: RC4" only when something follows
// the name after a blank; the line carries the salt it is derived with
// (eight zero bytes) there, which both readers pass over.
bool write_encrypted_block(OSSL_LIB_CTX* context, BIO* out, const char* label, const CipherRule& rule,
                           const char* passphrase, const unsigned char* der, long der_length);

// The same with the cipher `context` knows as `cipher_name`, or the
// fallback library encrypts under that name, which DEK-Info then names as
// given; the key is derived from the first `passphrase_bytes` bytes of
// `passphrase`, uncut. The test fixtures' writer needs this general form for
// ciphers outside the accepted set and for passphrases longer than the
// libraries' buffer.
bool write_encrypted_block(OSSL_LIB_CTX* context, BIO* out, const char* label, const char* cipher_name,
                           const char* passphrase, std::size_t passphrase_bytes, const unsigned char* der,
                           long der_length);

// PEM's key derivation (EVP_BytesToKey with MD5 and one round): digests of
// the previous digest, the passphrase (up to the libraries' buffer size) and
// the salt, the IV's first eight bytes, until `key_length` bytes are filled.
// False when the preparation failed or memory ran out.
bool derive_pem_key(const char* passphrase, const unsigned char* salt, unsigned char* key, std::size_t key_length);

// The same over the first `passphrase_bytes` bytes of `passphrase`, uncut.
bool derive_pem_key(const char* passphrase, std::size_t passphrase_bytes, const unsigned char* salt, unsigned char* key,
                    std::size_t key_length);

}  // namespace quorvane

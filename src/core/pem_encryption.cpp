/*
 * Handles the traditional PEM encryption, where a Proc-Type and a DEK-Info header name the cipher
 * and its IV. There are two ways in: check_pem_headers judges headers strictly and hands its
 * CheckedHeaders to decrypt_accepted_block, while read_input_headers reads them more loosely for
 * decrypt_input_block. Writing goes through write_encrypted_block. Both directions share
 * derive_pem_key, which needs the MD5 that initialise_library prepares, so that call must have
 * succeeded first. When OpenSSL offers no implementation of a cipher, the work passes to the
 * fallback named in its CipherRule.
 */
#include "pem_encryption.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include "fallback_cipher.h"
#include "openssl_library.h"
#include "passphrase_buffer.h"

namespace quorvane {
namespace {

constexpr char proc_type_line[] = "Proc-Type: 4,ENCRYPTED";
constexpr char dek_info_prefix[] = "DEK-Info: ";
constexpr char blanks[] = " \t";

// Reads `length` bytes of IV as hex digits; false at the first that is not one.
bool read_iv_hex(const char* hex, int length, unsigned char* iv)
{
    // Digits are ORed in, so `iv` must be zero on entry: "3A" gives 0x30, then 0x3A. A length of
    // zero reads nothing and succeeds.
    for (int digit = 0; digit < length * 2; ++digit) {
        const int nibble = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[digit]));
        // The terminating NUL is not a hex digit either, so a text that is too short stops here
        // and is not read past its end.
        if (nibble < 0)
            return false;
        iv[digit / 2] = static_cast<unsigned char>(iv[digit / 2] | (digit % 2 == 0 ? nibble << 4 : nibble));
    }
    return true;
}

std::string iv_hex(const unsigned char* bytes, std::size_t length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    for (std::size_t index = 0; index < length; ++index) {
        result += digits[bytes[index] >> 4];
        result += digits[bytes[index] & 0x0f];
    }
    return result;
}

// The key for `key_length` bytes of cipher, with the IV's first eight bytes as salt.
using DerivedKey = WipedText<EVP_MAX_KEY_LENGTH>;

// Anything but done or unavailable, even a value outside the enumeration, ends as failed.
PemDecryption fallback_outcome(FallbackResult result)
{
    switch (result) {
    case FallbackResult::done:
        return PemDecryption::decrypted;
    case FallbackResult::unavailable:
        return PemDecryption::cipher_unavailable;
    case FallbackResult::failed:
        break;
    }
    return PemDecryption::failed;
}

// Null when the context has no such cipher. The guard then drops the errors the failed fetch
// queued, so callers can go on to a fallback with a clean queue.
CipherPtr fetch_cipher(OSSL_LIB_CTX* context, const char* name)
{
    const ErrorQueueClearedOnExit clear_errors;
    return CipherPtr(EVP_CIPHER_fetch(context, name, nullptr));
}

}  // namespace

// Measures the passphrase first: it ends at its NUL or at passphrase_capacity bytes, whichever
// comes first.
bool derive_pem_key(const char* passphrase, const unsigned char* salt, unsigned char* key, std::size_t key_length)
{
    return derive_pem_key(passphrase, passphrase_length(passphrase), salt, key, key_length);
}

// Chains MD5 as EVP_BytesToKey does with one iteration: each round hashes the previous digest, the
// passphrase and the salt, and the digests are joined until the key is full. A 24-byte key takes
// 16 bytes from the first round and 8 from the second. On false, `key` may be partly filled and
// must not be used.
bool derive_pem_key(const char* passphrase, std::size_t passphrase_bytes, const unsigned char* salt, unsigned char* key,
                    std::size_t key_length)
{
    const ProviderDigest* md5 = checker_md5();
    if (md5 == nullptr)
        return false;
    unsigned char previous[EVP_MAX_MD_SIZE];
    std::size_t previous_length = 0;
    bool derived = true;
    for (std::size_t filled = 0; derived && filled < key_length;) {
        // Built anew each round because it holds previous_length by value: 0 in the first round,
        // the digest's length afterwards.
        const DigestPart parts[] = {
            {previous, previous_length},
            {passphrase, passphrase_bytes},
            {salt, PKCS5_SALT_LEN},
        };
        // `previous` is both the first input and the output, so provider_digest has to finish
        // reading its parts before it stores the result.
        derived = provider_digest(*md5, parts, std::size(parts), previous, sizeof previous, previous_length);
        const std::size_t used = std::min(key_length - filled, previous_length);
        std::memcpy(key + filled, previous, used);
        filled += used;
    }
    // These bytes are part of the key itself, so they are wiped on failure as well.
    OPENSSL_cleanse(previous, sizeof previous);
    return derived;
}

// Text that is empty or starts with a newline counts as no headers and keeps the default verdict.
// Otherwise the verdict starts as not_accepted and is raised only once the IV has been read, so
// each early return refuses the block.
CheckedHeaders check_pem_headers(const std::string& header_text)
{
    CheckedHeaders headers;
    const char* header = header_text.c_str();
    if (*header == '\0' || *header == '\n')
        return headers;
    headers.verdict = PemHeaders::not_accepted;
    if (std::strncmp(header, proc_type_line, sizeof proc_type_line - 1) != 0)
        return headers;
    const char* line = std::strchr(header, '\n');
    if (line == nullptr || std::strncmp(line + 1, dek_info_prefix, sizeof dek_info_prefix - 1) != 0)
        return headers;
    // The prefix's sizeof counts its NUL, which here makes up for the newline at `line`: 1 + 10
    // characters lead to the name.
    const char* name = line + sizeof dek_info_prefix;
    const std::size_t name_length = std::strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
    headers.cipher = find_pem_cipher(std::string_view(name, name_length));
    if (headers.cipher == nullptr) {
        // The name as the header gives it, up to the comma or line end, so that the caller can
        // report what was refused.
        headers.cipher_name.assign(name, std::strcspn(name, ",\n"));
        headers.verdict = PemHeaders::cipher_not_accepted;
        return headers;
    }
    headers.cipher_name = headers.cipher->name;
    const char* iv = name + name_length;
    // Steps over one separator, whatever it is, but never over the terminating NUL.
    if (*iv != '\0')
        ++iv;
    if (read_iv_hex(iv, headers.cipher->iv_length, headers.iv))
        headers.verdict = PemHeaders::accepted;
    return headers;
}

// Needs headers whose verdict is accepted, since `headers.cipher` is dereferenced unchecked. The
// plaintext replaces the ciphertext in `data`.
PemDecryption decrypt_accepted_block(const CheckedHeaders& headers, const char* passphrase, unsigned char* data,
                                     long& length)
{
    const CipherRule& rule = *headers.cipher;
    DerivedKey key;
    if (!derive_pem_key(passphrase, headers.iv, key.bytes(), static_cast<std::size_t>(rule.key_length)))
        return PemDecryption::out_of_memory;
    if (ProviderCipher cipher; find_check_cipher(rule, cipher)) {
        const auto iv_length = static_cast<std::size_t>(rule.iv_length);
        return provider_decrypt(cipher, key.bytes(), static_cast<std::size_t>(rule.key_length), headers.iv, iv_length,
                                std::max<std::size_t>(iv_length, 1), data, length)
                   ? PemDecryption::decrypted
                   : PemDecryption::failed;
    }
    return fallback_outcome(fallback_decrypt(rule.fallback, key.bytes(), headers.iv, data, length));
}

bool has_encryption_headers(const char* header_text)
{
    // As PEM's own reader reads it: the first header line is Proc-Type, and
    // the type it names is ENCRYPTED.
    static constexpr std::string_view proc_type = "Proc-Type:";
    const std::string_view header(header_text);
    // Without a newline, find gives npos and the whole text is the first line. "Proc-Type:
    // 4,ENCRYPTED" passes; "Proc-Type: 4,MIC-ONLY" does not.
    const std::string_view first_line = header.substr(0, header.find('\n'));
    return first_line.compare(0, proc_type.size(), proc_type) == 0 &&
           first_line.find(",ENCRYPTED", proc_type.size()) != std::string_view::npos;
}

// Finds DEK-Info anywhere in the text and takes ciphers beyond the accepted list if `context` has
// them. After `read`, either `cipher` or `fallback_rule` is set, which decrypt_input_block relies
// on.
InputHeadersRead read_input_headers(OSSL_LIB_CTX* context, const char* header_text, InputHeaders& headers)
{
    static constexpr char dek_info[] = "DEK-Info:";
    const char* name = std::strstr(header_text, dek_info);
    if (name == nullptr)
        return InputHeadersRead::not_readable;
    name += sizeof dek_info - 1;
    name += std::strspn(name, blanks);
    const std::size_t name_length = std::strcspn(name, " \t,\r\n");
    headers.cipher_name.assign(name, name_length);
    headers.cipher = fetch_cipher(context, headers.cipher_name.c_str());
    int iv_length = 0;
    if (headers.cipher) {
        iv_length = EVP_CIPHER_get_iv_length(headers.cipher.get());
    } else {
        headers.fallback_rule = find_pem_cipher(headers.cipher_name);
        if (headers.fallback_rule == nullptr || headers.fallback_rule->fallback == Fallback::none ||
            !fallback_available(headers.fallback_rule->fallback))
            return InputHeadersRead::cipher_unavailable;
        iv_length = headers.fallback_rule->iv_length;
    }
    const char* iv = name + name_length;
    // The comma is optional, because write_encrypted_block puts a blank there for a cipher without
    // an IV.
    iv += std::strspn(iv, blanks);
    if (*iv == ',')
        ++iv;
    // The length is checked before read_iv_hex writes, as `headers.iv` has room for no more than
    // EVP_MAX_IV_LENGTH bytes.
    if (iv_length < 0 || iv_length > EVP_MAX_IV_LENGTH || !read_iv_hex(iv, iv_length, headers.iv))
        return InputHeadersRead::not_readable;
    return InputHeadersRead::read;
}

// `plain` holds the result only when the outcome is decrypted; after any other it must be
// discarded.
PemDecryption decrypt_input_block(const InputHeaders& headers, const char* passphrase, std::size_t passphrase_bytes,
                                  const unsigned char* data, long length, std::vector<unsigned char>& plain)
{
    const ErrorQueueClearedOnExit clear_errors;
    const int key_length =
        headers.cipher ? EVP_CIPHER_get_key_length(headers.cipher.get()) : headers.fallback_rule->key_length;
    DerivedKey key;
    if (length < 0 || key_length <= 0 || key_length > EVP_MAX_KEY_LENGTH ||
        !derive_pem_key(passphrase, passphrase_bytes, headers.iv, key.bytes(), static_cast<std::size_t>(key_length)))
        return PemDecryption::failed;
    // EVP_DecryptUpdate may need up to a block of room beyond the input.
    plain.resize(static_cast<std::size_t>(length) + EVP_MAX_BLOCK_LENGTH);
    long plain_length = length;
    if (!headers.cipher) {
        // The fallback works in place, so the caller's const input is copied first.
        std::memcpy(plain.data(), data, static_cast<std::size_t>(length));
        const PemDecryption outcome = fallback_outcome(
            fallback_decrypt(headers.fallback_rule->fallback, key.bytes(), headers.iv, plain.data(), plain_length));
        if (outcome != PemDecryption::decrypted)
            return outcome;
    } else {
        CipherCtxPtr cipher_context(EVP_CIPHER_CTX_new());
        int written = 0;
        int final_length = 0;
        if (!cipher_context ||
            EVP_DecryptInit_ex2(cipher_context.get(), headers.cipher.get(), key.bytes(), headers.iv, nullptr) != 1 ||
            EVP_DecryptUpdate(cipher_context.get(), plain.data(), &written, data, static_cast<int>(length)) != 1 ||
            EVP_DecryptFinal_ex(cipher_context.get(), plain.data() + written, &final_length) != 1)
            return PemDecryption::failed;
        // With 8-byte blocks and 3 bytes of padding, 24 bytes of input give 16 from the update,
        // which holds back the last block, and 5 from the final call: 21.
        plain_length = static_cast<long>(written) + final_length;
    }
    const auto kept = static_cast<std::size_t>(plain_length);
    // Wiped before the resize, since shrinking a vector leaves the old bytes in its allocation.
    OPENSSL_cleanse(plain.data() + kept, plain.size() - kept);
    plain.resize(kept);
    return PemDecryption::decrypted;
}

// Tries the same two sources, in the same order, as write_encrypted_block. The fetched handle is
// released at once.
bool can_encrypt_with(OSSL_LIB_CTX* context, const CipherRule& rule)
{
    return fetch_cipher(context, rule.name) != nullptr || fallback_available(rule.fallback);
}

bool write_encrypted_block(OSSL_LIB_CTX* context, BIO* out, const char* label, const CipherRule& rule,
                           const char* passphrase, const unsigned char* der, long der_length)
{
    return write_encrypted_block(context, out, label, rule.name, passphrase, passphrase_length(passphrase), der,
                                 der_length);
}

// `cipher_name` goes into the DEK-Info line as given. False means that nothing was encrypted or
// that writing to `out` failed.
bool write_encrypted_block(OSSL_LIB_CTX* context, BIO* out, const char* label, const char* cipher_name,
                           const char* passphrase, std::size_t passphrase_bytes, const unsigned char* der,
                           long der_length)
{
    const ErrorQueueClearedOnExit clear_errors;
    const CipherPtr cipher = fetch_cipher(context, cipher_name);
    const CipherRule* fallback_rule = cipher ? nullptr : find_pem_cipher(cipher_name);
    if (!cipher && fallback_rule == nullptr)
        return false;
    const int iv_length = cipher ? EVP_CIPHER_get_iv_length(cipher.get()) : fallback_rule->iv_length;
    const int key_length = cipher ? EVP_CIPHER_get_key_length(cipher.get()) : fallback_rule->key_length;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    DerivedKey key;
    // The order matters: both lengths are checked before the random bytes go into `iv` and the
    // derived ones into `key`. The IV comes before the key because its first eight bytes are the
    // salt.
    if (der_length <= 0 || iv_length < 0 || iv_length > EVP_MAX_IV_LENGTH || key_length <= 0 ||
        key_length > EVP_MAX_KEY_LENGTH ||
        (iv_length > 0 && RAND_bytes_ex(context, iv, static_cast<std::size_t>(iv_length), 0) != 1) ||
        !derive_pem_key(passphrase, passphrase_bytes, iv, key.bytes(), static_cast<std::size_t>(key_length)))
        return false;
    // Padding can lengthen the data by up to one block.
    std::vector<unsigned char> encrypted(static_cast<std::size_t>(der_length) + EVP_MAX_BLOCK_LENGTH);
    long encrypted_length = der_length;
    bool done = false;
    if (cipher) {
        CipherCtxPtr cipher_context(EVP_CIPHER_CTX_new());
        int written = 0;
        int final_length = 0;
        done = cipher_context &&
               EVP_EncryptInit_ex2(cipher_context.get(), cipher.get(), key.bytes(), iv, nullptr) == 1 &&
               EVP_EncryptUpdate(cipher_context.get(), encrypted.data(), &written, der, static_cast<int>(der_length)) ==
                   1 &&
               EVP_EncryptFinal_ex(cipher_context.get(), encrypted.data() + written, &final_length) == 1;
        // After a failed step this sum means nothing, but `done` is then false and keeps it from
        // being used.
        encrypted_length = static_cast<long>(written) + final_length;
    } else {
        std::memcpy(encrypted.data(), der, static_cast<std::size_t>(der_length));
        done = fallback_encrypt(fallback_rule->fallback, key.bytes(), iv, encrypted.data(), encrypted_length) ==
               FallbackResult::done;
    }
    // A cipher without an IV is salted with zeros, written after a blank.
    const std::string header =
        std::string(proc_type_line) + "\n" + dek_info_prefix + cipher_name +
        (iv_length > 0 ? "," + iv_hex(iv, static_cast<std::size_t>(iv_length)) : " " + iv_hex(iv, PKCS5_SALT_LEN)) +
        "\n";
    // Nothing is written to `out` unless the encryption succeeded.
    done = done && PEM_write_bio(out, label, header.c_str(), encrypted.data(), encrypted_length) > 0;
    // The fallback encrypts in place, so the buffer held the key's DER.
    OPENSSL_cleanse(encrypted.data(), encrypted.size());
    return done;
}

}  // namespace quorvane

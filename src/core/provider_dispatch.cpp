/*
 * Looks up a cipher or digest by name in a provider's algorithm tables, collects its function
 * pointers in a struct, and runs one whole decryption or digest through them. A find function must
 * have returned true before its struct goes to provider_decrypt or provider_digest, which call the
 * pointers without checking them. The struct borrows the provider's context and code, so the
 * provider has to stay loaded while it is in use. Each run creates its own operation context and
 * frees it on every return path.
 */
#include "provider_dispatch.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace quorvane {
namespace {

// "AES-256-CBC:AES256:2.16.840.1.101.3.4.1.42": a table entry's names.
bool names_include(const char* names, const char* name)
{
    const std::size_t length = std::strlen(name);
    for (const char* at = names; at != nullptr;) {
        const char* end = std::strchr(at, ':');
        const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        // Comparing lengths first rules out prefixes: "AES-256" (7) does not match "AES-256-CBC"
        // (11), while "AES256" fails on the first name and matches the second.
        if (size == length && OPENSSL_strncasecmp(at, name, length) == 0)
            return true;
        // A null position after the last name ends the loop; a null list never enters it.
        at = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

const OSSL_DISPATCH* find_implementation(OSSL_PROVIDER* provider, int operation, const char* name)
{
    if (provider == nullptr)
        return nullptr;
    int no_cache = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, operation, &no_cache);
    const OSSL_DISPATCH* implementation = nullptr;
    for (const OSSL_ALGORITHM* entry = algorithms; entry != nullptr && entry->algorithm_names != nullptr; ++entry)
        if (names_include(entry->algorithm_names, name)) {
            // Leaves the loop instead of returning, so that the query below is released whether or
            // not a name matched.
            implementation = entry->implementation;
            break;
        }
    if (algorithms != nullptr)
        OSSL_PROVIDER_unquery_operation(provider, operation, algorithms);
    return implementation;
}

}  // namespace

bool find_provider_cipher(OSSL_PROVIDER* provider, const char* name, ProviderCipher& cipher)
{
    const OSSL_DISPATCH* functions = find_implementation(provider, OSSL_OP_CIPHER, name);
    if (functions == nullptr)
        return false;
    cipher.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
    // The table ends at function id 0 and may list its functions in any order; ids not needed here
    // are skipped. Fields without an entry keep their earlier value, so the completeness test
    // below means something only for a struct that came in with null pointers.
    for (const OSSL_DISPATCH* entry = functions; entry->function_id != 0; ++entry) {
        switch (entry->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
            cipher.new_context = OSSL_FUNC_cipher_newctx(entry);
            break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            cipher.decrypt_init = OSSL_FUNC_cipher_decrypt_init(entry);
            break;
        case OSSL_FUNC_CIPHER_UPDATE:
            cipher.update = OSSL_FUNC_cipher_update(entry);
            break;
        case OSSL_FUNC_CIPHER_FINAL:
            cipher.final = OSSL_FUNC_cipher_final(entry);
            break;
        case OSSL_FUNC_CIPHER_FREECTX:
            cipher.free_context = OSSL_FUNC_cipher_freectx(entry);
            break;
        default:
            break;
        }
    }
    return cipher.new_context != nullptr && cipher.decrypt_init != nullptr && cipher.update != nullptr &&
           cipher.final != nullptr && cipher.free_context != nullptr;
}

bool find_provider_digest(OSSL_PROVIDER* provider, const char* name, ProviderDigest& digest)
{
    const OSSL_DISPATCH* functions = find_implementation(provider, OSSL_OP_DIGEST, name);
    if (functions == nullptr)
        return false;
    digest.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
    for (const OSSL_DISPATCH* entry = functions; entry->function_id != 0; ++entry) {
        switch (entry->function_id) {
        case OSSL_FUNC_DIGEST_NEWCTX:
            digest.new_context = OSSL_FUNC_digest_newctx(entry);
            break;
        case OSSL_FUNC_DIGEST_INIT:
            digest.init = OSSL_FUNC_digest_init(entry);
            break;
        case OSSL_FUNC_DIGEST_UPDATE:
            digest.update = OSSL_FUNC_digest_update(entry);
            break;
        case OSSL_FUNC_DIGEST_FINAL:
            digest.final = OSSL_FUNC_digest_final(entry);
            break;
        case OSSL_FUNC_DIGEST_FREECTX:
            digest.free_context = OSSL_FUNC_digest_freectx(entry);
            break;
        default:
            break;
        }
    }
    // A digest lacking even one of these functions counts as not found, though the struct may by
    // then be partly filled.
    return digest.new_context != nullptr && digest.init != nullptr && digest.update != nullptr &&
           digest.final != nullptr && digest.free_context != nullptr;
}

// Works in place, so after a failure `data` may already be overwritten and cannot be tried again
// with another key; `length` changes only on success.
bool provider_decrypt(const ProviderCipher& cipher, const unsigned char* key, std::size_t key_length,
                      const unsigned char* iv, std::size_t iv_length, std::size_t block_length, unsigned char* data,
                      long& length)
{
    const std::unique_ptr<void, OSSL_FUNC_cipher_freectx_fn*> context(cipher.new_context(cipher.provider_context),
                                                                      cipher.free_context);
    if (!context || length < 0)
        return false;
    // The room EVP_DecryptUpdate announces: a stream cipher writes as much as
    // it reads, a block cipher holds its last block back for the padding.
    const auto size = static_cast<std::size_t>(length);
    std::size_t updated = 0;
    std::size_t finished = 0;
    // The calls must run in this order, and the first failure skips the rest. For 48 bytes of
    // AES-CBC, update is told of 64 bytes of room, writes 32 and holds back 16; final then writes
    // at offset 32 with 16 bytes of room. If 6 of those are padding, it reports 10 and the length
    // becomes 42. A cipher without an IV, such as RC4, gets a null pointer for it.
    if (cipher.decrypt_init(context.get(), key, key_length, iv_length > 0 ? iv : nullptr, iv_length, nullptr) != 1 ||
        cipher.update(context.get(), data, &updated, size + (block_length > 1 ? block_length : 0), data, size) != 1 ||
        cipher.final(context.get(), data + updated, &finished, size - updated) != 1)
        return false;
    length = static_cast<long>(updated + finished);
    return true;
}

bool provider_digest(const ProviderDigest& digest, const DigestPart* parts, std::size_t part_count,
                     unsigned char* output, std::size_t output_size, std::size_t& output_length)
{
    const std::unique_ptr<void, OSSL_FUNC_digest_freectx_fn*> context(digest.new_context(digest.provider_context),
                                                                      digest.free_context);
    if (!context || digest.init(context.get(), nullptr) != 1)
        return false;
    // The parts form one continuous message: 16 bytes followed by 8 digest the same as a single
    // run of 24. Empty parts are skipped, so their data pointer may be null.
    for (std::size_t part = 0; part < part_count; ++part)
        if (parts[part].length > 0 &&
            digest.update(context.get(), static_cast<const unsigned char*>(parts[part].data), parts[part].length) != 1)
            return false;
    // The provider is told the size of `output` and reports the bytes written in `output_length`;
    // both are meaningful only when this returns true.
    return digest.final(context.get(), output, &output_length, output_size) == 1;
}

}  // namespace quorvane

#include "openssl_library.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <malloc.h>
#include <openssl/provider.h>

#include "default_context_random.h"

namespace quorvane {
namespace {

// "AES-256-CBC:AES256:2.16.840.1.101.3.4.1.42": a table entry's names.
bool names_include(const char* names, const char* name)
{
    const std::size_t length = std::strlen(name);
    for (const char* at = names; at != nullptr;) {
        const char* end = std::strchr(at, ':');
        const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (size == length && OPENSSL_strncasecmp(at, name, length) == 0)
            return true;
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
            implementation = entry->implementation;
            break;
        }
    if (algorithms != nullptr)
        OSSL_PROVIDER_unquery_operation(provider, operation, algorithms);
    return implementation;
}

// What OpenSSL needs for the checks, made once and kept until the process
// ends. The default library context holds only the "null" provider and a
// random generator of the tool's own (default_context_random.h), so that the
// key and certificate decoding take OpenSSL's direct DER decoders rather
// than its provider-based decoder chain; MD5 and the ciphers come from a
// context of the tool's own.
struct CheckLibrary {
    bool tried = false;
    bool prepared = false;
    OSSL_PROVIDER* null_provider = nullptr;    // in the default context, so that nothing loads there
    OSSL_PROVIDER* random_provider = nullptr;  // the default context's random generator
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    bool legacy_tried = false;
    ProviderDigest md5;
};

CheckLibrary& check_library()
{
    static CheckLibrary library;
    return library;
}

// OpenSSL's allocations, each wiped when it is freed or moved: the library
// makes copies of key material while it decodes (ASN.1 strings, DER
// buffers) and frees them without wiping, and none of it may outlive the
// check in the process's memory.
std::size_t usable_size(void* memory)
{
#ifdef _WIN32
    return _msize(memory);
#else
    return malloc_usable_size(memory);
#endif
}

// As OpenSSL's own functions do, nothing is allocated for a size of zero:
// the library relies on it.
void* allocate(std::size_t size, const char* /*file*/, int /*line*/) { return size != 0 ? std::malloc(size) : nullptr; }

void release(void* memory, const char* /*file*/, int /*line*/)
{
    if (memory != nullptr)
        OPENSSL_cleanse(memory, usable_size(memory));
    std::free(memory);
}

void* reallocate(void* memory, std::size_t size, const char* file, int line)
{
    if (size == 0) {
        release(memory, file, line);
        return nullptr;
    }
    void* moved = allocate(size, file, line);
    if (moved != nullptr && memory != nullptr) {
        std::memcpy(moved, memory, std::min(size, usable_size(memory)));
        release(memory, file, line);
    }
    return moved;
}

// The folder OpenSSL was built to load its provider modules from
// ("MODULESDIR: \"/usr/lib/...\"", as the library reports it), copied
// without allocating: it is wanted where memory may have run out. Empty when
// the report does not have that form.
struct ModulesDirectory {
    char path[4096] = {};
};

ModulesDirectory built_in_modules_directory()
{
    ModulesDirectory directory;
    const char* text = OpenSSL_version(OPENSSL_MODULES_DIR);
    const char* first = std::strchr(text, '"');
    const char* last = std::strrchr(text, '"');
    if (first != nullptr && last > first && static_cast<std::size_t>(last - first) < sizeof directory.path)
        std::memcpy(directory.path, first + 1, static_cast<std::size_t>(last - first - 1));
    return directory;
}

// The legacy provider comes only from the folder OpenSSL was built with,
// never from where OPENSSL_MODULES points; null when it cannot be loaded.
OSSL_PROVIDER* load_legacy_provider(OSSL_LIB_CTX* context)
{
    const ErrorQueueClearedOnExit clear_errors;
    if (OSSL_PROVIDER_set_default_search_path(context, built_in_modules_directory().path) != 1)
        return nullptr;
    return OSSL_PROVIDER_try_load(context, "legacy", 1);
}

// Each step may fail only for want of memory, and a failed step leaves
// OpenSSL unfit for the next: the preparation stops at the first.
bool prepare(CheckLibrary& library)
{
    // Refused, harmlessly, once OpenSSL has allocated anything in this process.
    CRYPTO_set_mem_functions(allocate, reallocate, release);
    // No configuration file, no error texts (never printed), no algorithm
    // tables, and nothing torn down at exit: what is made here lives until
    // the process ends.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_NO_ATEXIT,
                            nullptr) != 1)
        return false;
    // OpenSSL goes on with a default context whose making failed (its lock
    // missing) unless it is asked for the context first.
    if (OSSL_LIB_CTX_get0_global_default() == nullptr)
        return false;
    library.null_provider = OSSL_PROVIDER_load(nullptr, "null");
    if (library.null_provider == nullptr)
        return false;
    library.context = OSSL_LIB_CTX_new();
    if (library.context == nullptr)
        return false;
    library.default_provider = OSSL_PROVIDER_load(library.context, "default");
    if (library.default_provider == nullptr || !find_provider_digest(library.default_provider, "MD5", library.md5))
        return false;
    library.random_provider = provide_default_context_random(library.context);
    return library.random_provider != nullptr;
}

}  // namespace

bool find_provider_cipher(OSSL_PROVIDER* provider, const char* name, ProviderCipher& cipher)
{
    const OSSL_DISPATCH* functions = find_implementation(provider, OSSL_OP_CIPHER, name);
    if (functions == nullptr)
        return false;
    cipher.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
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
    return digest.new_context != nullptr && digest.init != nullptr && digest.update != nullptr &&
           digest.final != nullptr && digest.free_context != nullptr;
}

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
    for (std::size_t part = 0; part < part_count; ++part)
        if (parts[part].length > 0 &&
            digest.update(context.get(), static_cast<const unsigned char*>(parts[part].data), parts[part].length) != 1)
            return false;
    return digest.final(context.get(), output, &output_length, output_size) == 1;
}

bool initialise_library()
{
    CheckLibrary& library = check_library();
    if (!library.tried) {
        library.tried = true;
        library.prepared = prepare(library);
    }
    return library.prepared;
}

const ProviderDigest* check_md5()
{
    const CheckLibrary& library = check_library();
    return library.prepared ? &library.md5 : nullptr;
}

bool find_check_cipher(const CipherRule& rule, ProviderCipher& cipher)
{
    CheckLibrary& library = check_library();
    if (!library.prepared)
        return false;
    if (!rule.in_legacy_provider)
        return find_provider_cipher(library.default_provider, rule.name, cipher);
    if (!library.legacy_tried) {
        library.legacy_tried = true;
        library.legacy = load_legacy_provider(library.context);
    }
    return library.legacy != nullptr && find_provider_cipher(library.legacy, rule.name, cipher);
}

OSSL_LIB_CTX* conversion_context()
{
    static OSSL_LIB_CTX* const context = []() -> OSSL_LIB_CTX* {
        const ErrorQueueClearedOnExit clear_errors;
        if (!initialise_library())
            return nullptr;
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr)
            return nullptr;
        if (OSSL_PROVIDER_load(made, "default") == nullptr) {
            OSSL_LIB_CTX_free(made);
            return nullptr;
        }
        static_cast<void>(load_legacy_provider(made));
        return made;
    }();
    return context;
}

}  // namespace quorvane

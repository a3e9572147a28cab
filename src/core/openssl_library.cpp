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

bool initialise_library()
{
    CheckLibrary& library = check_library();
    if (!library.tried) {
        library.tried = true;
        library.prepared = prepare(library);
    }
    return library.prepared;
}

const ProviderDigest* checker_md5()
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

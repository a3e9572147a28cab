// OpenSSL as the programs prepare it, in one place: the checker's library
// (its allocator, its providers, its MD5 and ciphers), the legacy provider's
// one source, the converter's library context, and the guard that leaves
// the library's error queue empty.
//
// The checker takes its cipher and MD5 straight from a provider's algorithm
// table and drives them through the provider interface (provider-cipher(7),
// provider-digest(7)): OpenSSL 3.0's EVP fetch builds every algorithm of an
// operation on first use, which costs the tool more than the whole check.
// The cryptography is the provider's own.
#pragma once

#include <cstddef>

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "policy.h"

namespace quorvane {

struct ProviderCipher {
    void* provider_context = nullptr;
    OSSL_FUNC_cipher_newctx_fn* new_context = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_freectx_fn* free_context = nullptr;
};

struct ProviderDigest {
    void* provider_context = nullptr;
    OSSL_FUNC_digest_newctx_fn* new_context = nullptr;
    OSSL_FUNC_digest_init_fn* init = nullptr;
    OSSL_FUNC_digest_update_fn* update = nullptr;
    OSSL_FUNC_digest_final_fn* final = nullptr;
    OSSL_FUNC_digest_freectx_fn* free_context = nullptr;
};

// Finds the implementation that `provider` offers under `name` (one of its
// names, compared as OpenSSL compares them, without regard to case).
bool find_provider_cipher(OSSL_PROVIDER* provider, const char* name, ProviderCipher& cipher);
bool find_provider_digest(OSSL_PROVIDER* provider, const char* name, ProviderDigest& digest);

// Decrypts `length` bytes in place and checks and strips the block padding,
// as EVP_DecryptUpdate and EVP_DecryptFinal do.
bool provider_decrypt(const ProviderCipher& cipher, const unsigned char* key, std::size_t key_length,
                      const unsigned char* iv, std::size_t iv_length, std::size_t block_length, unsigned char* data,
                      long& length);

// Digests the parts given, one after another, into `output`.
struct DigestPart {
    const void* data;
    std::size_t length;
};
bool provider_digest(const ProviderDigest& digest, const DigestPart* parts, std::size_t part_count,
                     unsigned char* output, std::size_t output_size, std::size_t& output_length);

// Prepares OpenSSL as the checker uses it, once per process: no
// configuration file, no error texts, no algorithm tables, every allocation
// wiped when freed; the algorithms come from a library context of the
// tool's own. Call it before anything else that uses OpenSSL. Returns false
// when a step failed, which only running out of memory makes happen: the
// library is then left alone, and the caller ends as it does when memory
// runs out. Later calls give the first call's answer.
bool initialise_library();

// The checker's MD5, taken straight from its default provider; null unless
// the preparation succeeded.
const ProviderDigest* check_md5();

// The checker's implementation of an accepted cipher: from the default
// provider, or from the legacy provider, loaded the first time a block
// needs one of its ciphers. False when this OpenSSL has none.
bool find_check_cipher(const CipherRule& rule, ProviderCipher& cipher);

// The converter's library context: the default and legacy providers, so
// that it reads whatever this OpenSSL can read. The converter makes it the
// thread's default while it works, and sets it aside while the checker's
// reads, which keep their own preparation, run on what it wrote. Null when
// the checker's preparation or the default provider failed; without the
// legacy provider the legacy forms fail, and nothing else.
OSSL_LIB_CTX* conversion_context();

// Makes `context` the thread's default library context for its lifetime:
// functions without a context argument (PKCS12_parse, X509 public keys)
// then find their algorithms there. `context` must not be null: OpenSSL
// takes null as "leave the default as it is", not as its own default
// (which is OSSL_LIB_CTX_get0_global_default()).
struct DefaultContext {
    OSSL_LIB_CTX* previous;

    explicit DefaultContext(OSSL_LIB_CTX* context) : previous(OSSL_LIB_CTX_set0_default(context)) {}
    DefaultContext(const DefaultContext&) = delete;
    DefaultContext& operator=(const DefaultContext&) = delete;
    ~DefaultContext() { OSSL_LIB_CTX_set0_default(previous); }
};

// Empties OpenSSL's error queue when the scope ends, however it ends: what
// a failed call queued must not change the next read, and the error texts
// are never printed.
struct ErrorQueueClearedOnExit {
    ErrorQueueClearedOnExit() = default;
    ErrorQueueClearedOnExit(const ErrorQueueClearedOnExit&) = delete;
    ErrorQueueClearedOnExit& operator=(const ErrorQueueClearedOnExit&) = delete;
    ~ErrorQueueClearedOnExit() { ERR_clear_error(); }
};

}  // namespace quorvane

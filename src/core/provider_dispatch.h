// The checker's MD5 and ciphers, taken straight from a provider's algorithm
// table and driven through the provider interface (provider-cipher(7),
// provider-digest(7)): OpenSSL 3.0's EVP fetch builds every algorithm of an
// operation on first use, which costs the tool more than the whole check.
// The cryptography is the provider's own.
#pragma once

#include <cstddef>

#include <openssl/core_dispatch.h>
#include <openssl/provider.h>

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

}  // namespace quorvane

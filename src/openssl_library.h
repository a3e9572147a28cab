// OpenSSL as the programs prepare it, in one place: the checker's library
// (its allocator, its providers, its MD5 and ciphers), the legacy provider's
// one source, the converter's library context, and the guard that leaves
// the library's error queue empty.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "policy.h"
#include "provider_algorithms.h"

namespace quorvane {

// Prepares OpenSSL as the checker uses it, once per process: no
// configuration file, no error texts, no algorithm tables, every allocation
// wiped when freed; the algorithms come from a library context of the
// tool's own. Call it before anything else that uses OpenSSL. Returns false
// when a step failed, which only running out of memory makes happen: the
// library is then left alone, and the caller ends as it does when memory
// runs out. Later calls give the first call's answer.
bool initialise_library();

// Whether a key block has needed OpenSSL's legacy provider in this process:
// it is loaded only for DES-CBC, RC2-CBC and RC4, and stays once loaded.
bool legacy_provider_loaded();

// The checker's MD5, taken straight from its default provider; null unless
// the preparation succeeded.
const ProviderDigest* check_md5();

// The checker's implementation of an accepted cipher: from the default
// provider, or from the legacy provider, loaded the first time a block
// needs one of its ciphers. False when this OpenSSL has none.
bool find_check_cipher(const CipherRule& rule, ProviderCipher& cipher);

// The converter's library context: the default and legacy providers, so
// that it reads whatever this OpenSSL can read. Null when the checker's
// preparation or the default provider failed; without the legacy provider
// the legacy forms fail, and nothing else.
OSSL_LIB_CTX* conversion_context();

// Makes `context` the thread's default library context for its lifetime:
// functions without a context argument (PKCS12_parse, X509 public keys)
// then find their algorithms there; null restores OpenSSL's own default.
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

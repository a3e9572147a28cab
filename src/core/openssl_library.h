// OpenSSL as the programs prepare it, in one place: the checker's library
// (its allocator, its providers, its MD5 and ciphers), the legacy provider's
// one source, the converter's library context, and the guard that leaves
// the library's error queue empty. The checker's MD5 and ciphers are driven
// through provider_dispatch.h.
#pragma once

#include <cstddef>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "policy.h"
#include "provider_dispatch.h"

namespace quorvane {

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
const ProviderDigest* checker_md5();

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

// A random generator for OpenSSL's default library context, which the
// checker otherwise leaves with only the "null" provider.
//
// Decoding an EC private key that lacks its optional public key makes
// OpenSSL compute that key from the private scalar. On curves without a
// dedicated implementation (P-384, secp256k1, the brainpool curves, ...) the
// generic ladder blinds the computation with random numbers drawn from the
// default context: without a generator there the key fails to decode, though
// OpenSSL in its ordinary preparation reads it. The generator here is a
// provider of the tool's own, built into the program, that offers nothing but
// random bytes, drawn from the private generator of `source` (a context that
// holds the default provider): the default context still has no decoders,
// ciphers or digests.
#pragma once

#include <openssl/types.h>

namespace quorvane {

// Adds the provider to the default context and makes it that context's
// generator and seed source. Call it before anything draws random bytes from
// the default context. Returns the provider loaded, which the caller keeps
// until the process ends; null when memory ran out.
OSSL_PROVIDER* provide_default_context_random(OSSL_LIB_CTX* source);

}  // namespace quorvane

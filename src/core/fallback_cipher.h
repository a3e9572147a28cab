// Ciphers of the accepted set that the linked OpenSSL may lack, decrypted
// and encrypted by another library loaded only when a key block needs one.
#pragma once

#include "policy.h"

namespace quorvane {

enum class FallbackResult { done, failed, unavailable };

// Whether this build and this system have the library for `fallback`; it is
// loaded by the first call that needs it, and stays.
bool fallback_available(Fallback fallback);

// Decrypts in place, with `key` already derived as PEM derives it, and
// strips the block padding. `unavailable` when this build or this system has
// no library for `fallback`; `failed` when the key or the data is wrong.
FallbackResult fallback_decrypt(Fallback fallback, const unsigned char* key, const unsigned char* iv,
                                unsigned char* data, long& length);

// Pads (as EVP_EncryptFinal does) and encrypts in place; `data` must have
// room for one block more than `length`, which becomes the encrypted length.
FallbackResult fallback_encrypt(Fallback fallback, const unsigned char* key, const unsigned char* iv,
                                unsigned char* data, long& length);

}  // namespace quorvane

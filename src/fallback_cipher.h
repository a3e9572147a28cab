// Ciphers of the accepted set that the linked OpenSSL may lack, decrypted by
// another library loaded only when a key block needs one of them.
#pragma once

#include "policy.h"

namespace quorvane {

enum class FallbackResult { decrypted, failed, unavailable };

// Decrypts in place, with `key` already derived as PEM derives it, and
// strips the block padding. `unavailable` when this build or this system has
// no library for `fallback`; `failed` when the key or the data is wrong.
FallbackResult fallback_decrypt(Fallback fallback, const unsigned char* key, const unsigned char* iv,
                                unsigned char* data, long& length);

}  // namespace quorvane

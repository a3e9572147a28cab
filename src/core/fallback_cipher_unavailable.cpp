#include "fallback_cipher.h"

namespace quorvane {

// Built where the linked OpenSSL has every accepted cipher itself, as a
// complete build of OpenSSL 3 does in its legacy provider.
bool fallback_available(Fallback /*fallback*/) { return false; }

FallbackResult fallback_decrypt(Fallback /*fallback*/, const unsigned char* /*key*/, const unsigned char* /*iv*/,
                                unsigned char* /*data*/, long& /*length*/)
{
    return FallbackResult::unavailable;
}

FallbackResult fallback_encrypt(Fallback /*fallback*/, const unsigned char* /*key*/, const unsigned char* /*iv*/,
                                unsigned char* /*data*/, long& /*length*/)
{
    return FallbackResult::unavailable;
}

}  // namespace quorvane

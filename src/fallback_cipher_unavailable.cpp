#include "fallback_cipher.h"

namespace quorvane {

// Built where the linked OpenSSL has every accepted cipher itself, as a
// complete build of OpenSSL 3 does in its legacy provider.
bool fallback_decrypt(Fallback /*fallback*/, const unsigned char* /*iv*/, const char* /*password*/,
                      unsigned char* /*data*/, long& /*length*/)
{
    return false;
}

}  // namespace quorvane

#include "fallback_cipher.h"

namespace quorvane {

// Built where the linked OpenSSL has every accepted cipher itself, as a
// complete build of OpenSSL 3 does in its legacy provider.
bool fallback_decrypt(Fallback, const unsigned char*, const char*, unsigned char*, long&) { return false; }

}  // namespace quorvane

#pragma once

#include "policy.h"

namespace quorvane {

// Decrypts in place a traditional PEM key block whose cipher the linked
// OpenSSL lacks, with PEM's own key derivation and padding. Returns false
// when `fallback` names no cipher this build can do, or when the password
// or the data is wrong.
bool fallback_decrypt(Fallback fallback, const unsigned char* iv, const char* password, unsigned char* data,
                      long& length);

}  // namespace quorvane

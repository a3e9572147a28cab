// A certificate's DER decoded as the application's OpenSSL 0.9.8 decodes it.
// OpenSSL 3 also puts the strings of the issuer's and the subject's names in
// a canonical form while decoding, and so refuses a certificate whose
// UTF8String holds bytes that are not UTF-8 (old in-house authorities wrote
// Latin-1 there); 0.9.8 never looks inside them.
#pragma once

#include "openssl_ptr.h"

namespace quorvane {

// The certificate in `der`, or null where 0.9.8 too would find none. When
// it decodes only with its names' strings retagged, `retagged_length`, when
// given, is set to the length of `der` it took, else to 0: OpenSSL would
// write such an object otherwise than it came.
X509Ptr decode_certificate(const unsigned char* der, long length, long* retagged_length = nullptr);

}  // namespace quorvane

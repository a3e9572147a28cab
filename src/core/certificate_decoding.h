// A certificate's DER decoded as the application's OpenSSL 0.9.8 decodes it.
// OpenSSL 3 also puts the strings of the issuer's and the subject's names in
// a canonical form while decoding, and so refuses a certificate whose
// UTF8String holds bytes that are not UTF-8 (old in-house authorities wrote
// Latin-1 there); 0.9.8 never looks inside them.
#pragma once

#include "openssl_ptr.h"

namespace quorvane {

// The certificate in `der`, or null where 0.9.8 too would find none.
X509Ptr decode_certificate(const unsigned char* der, long length);

// The DER a certificate was decoded from, where OpenSSL would write the
// object otherwise (its names' strings were retagged to decode it), so that
// it can be written as it came; null, and `length` 0, for any other.
const unsigned char* certificate_der_as_read(const X509* certificate, int& length);

}  // namespace quorvane

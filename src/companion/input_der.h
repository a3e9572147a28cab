// The input reader's DER: a private key (traditional or PKCS#8, plain or
// encrypted, PBES2 under scrypt included), a PKCS#7 bundle's certificates,
// and a file that holds no PEM block.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/pkcs7.h>

#include "openssl_ptr.h"
#include "read_progress.h"

namespace quorvane {

// An unencrypted key, DER, of any algorithm and form (traditional or PKCS#8).
PkeyPtr decode_plain_key(const unsigned char* der, std::size_t length);

// A key that decoded from a PEM block's data (or a DER file's), added with
// the structure it was in.
void add_plain_key(Reading& reading, PkeyPtr key, const std::string& origin, const unsigned char* der,
                   std::size_t length, bool cut = false);

// A key in DER that may be encrypted PKCS#8; nothing protected is tried
// while only describing.
void take_key_der(Reading& reading, const unsigned char* der, long length, const std::string& origin);

// The certificates of a PKCS#7 bundle, in its order.
void take_bundle(Reading& reading, const PKCS7* bundle);

// Data that holds no PEM block: PKCS#12, a certificate or a key, in DER.
void read_der(Reading& reading, const unsigned char* data, long length);

}  // namespace quorvane

// Reading the credential file: the library's preparation, then one read for
// the private key and one for the certificate. Each read opens the file,
// lets OpenSSL's PEM reader find the first block it may take, closes the
// file, and on failure writes its own lines on standard error.
#pragma once

#include "openssl_ptr.h"

namespace quorvane {

// Loads the error texts and prepares the TLS layer, reading no
// configuration file and no environment variable.
void initialise_library();

// The first private-key block of `certfile`, opened with `passphrase`, if it
// is RSA, DSA or EC and protected, if at all, by one of the accepted ciphers.
PkeyPtr load_private_key(const char* certfile, const char* passphrase);

// The first certificate block of `certfile`.
X509Ptr load_certificate(const char* certfile);

// Whether a key block has needed OpenSSL's legacy provider in this process:
// it is loaded only for DES-CBC, RC2-CBC and RC4, and stays once loaded.
bool legacy_provider_loaded();

}  // namespace quorvane

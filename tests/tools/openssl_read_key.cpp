// Reads the first private key of a PEM file as an ordinary OpenSSL program
// does: the library in its own preparation (its configuration, its default
// provider), PEM_read_bio_PrivateKey with the passphrase as the password.
// The key-shape test holds the checker's verdict to this one.
//
//   openssl_read_key FILE PASSPHRASE
//
// Status 0 and the key's algorithm on standard output ("RSA", "EC", "SM2"...)
// when the key is read; 1 when it is not; 2 for a usage error.
#include <cstdio>

#include <openssl/pem.h>

#include "openssl_ptr.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: openssl_read_key FILE PASSPHRASE\n", stderr);
        return 2;
    }
    const quorvane::BioPtr file(BIO_new_file(argv[1], "r"));
    if (!file)
        return 1;
    const quorvane::PkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, argv[2]));
    if (!key)
        return 1;
    std::puts(EVP_PKEY_get0_type_name(key.get()));
    return 0;
}

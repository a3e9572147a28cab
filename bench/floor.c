/* The least a program must do for the same check with OpenSSL 3: read the
 * key with the passphrase, then the certificate, from the same file. */
#include <stdio.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    FILE* file = fopen(argv[1], "r");
    if (file == NULL)
        return 1;
    EVP_PKEY* key = PEM_read_PrivateKey(file, NULL, NULL, argv[2]);
    fclose(file);
    file = fopen(argv[1], "r");
    if (file == NULL)
        return 1;
    X509* certificate = PEM_read_X509(file, NULL, NULL, NULL);
    fclose(file);
    const int status = key != NULL && certificate != NULL ? 0 : 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    return status;
}

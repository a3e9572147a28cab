/* Only what every run pays before reading anything: starting a process
 * linked with OpenSSL, and preparing the library as the tool does. */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

int main(void)
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                        NULL);
    OSSL_PROVIDER_load(NULL, "null");
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    return context != NULL && OSSL_PROVIDER_load(context, "default") != NULL &&
                   EVP_MD_fetch(context, "MD5", NULL) != NULL
               ? 0
               : 1;
}

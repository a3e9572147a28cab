/* Only what every run pays before reading anything: starting a process
 * linked with OpenSSL, and preparing the library as the tool does. */
#include <openssl/ssl.h>

int main(void)
{
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                OPENSSL_INIT_NO_LOAD_CONFIG,
                            NULL) == 1
               ? 0
               : 1;
}

/*
 * Decrypts IDEA-CBC data with libgcrypt, using a key derived from the password with OpenSSL's MD5.
 * The work is done in the caller's buffer: the length is checked, the key derived, the data
 * decrypted, the key wiped and the padding stripped, which shortens the caller's length. A failure
 * at any step gives false, and the buffer may by then be overwritten.
 */
#include "fallback_cipher.h"

#include <gcrypt.h>
#include <memory>

#include <openssl/evp.h>

#include "openssl_ptr.h"
#include "password.h"

namespace quorvane {
namespace {

constexpr int idea_key_length = 16;
constexpr int idea_block_length = 8;
constexpr int pem_salt_length = 8;

using GcryCipherPtr = std::unique_ptr<gcry_cipher_handle, Releaser<gcry_cipher_close>>;

// EVP_BytesToKey with MD5 and one round: a 16-byte key is one digest of the
// password followed by the salt, which PEM takes from the IV's first bytes.
bool derive_idea_key(const char* password, const unsigned char* salt, unsigned char (&key)[idea_key_length])
{
    MdCtxPtr digest(EVP_MD_CTX_new());
    unsigned int written = 0;
    return digest && EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) == 1 &&
           EVP_DigestUpdate(digest.get(), password, password_length(password)) == 1 &&
           EVP_DigestUpdate(digest.get(), salt, pem_salt_length) == 1 &&
           EVP_DigestFinal_ex(digest.get(), key, &written) == 1 && written == idea_key_length;
}

void prepare_libgcrypt()
{
    // Libgcrypt is set up once per process; if this has been done already, its settings are left
    // alone.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0)
        return;
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

// The final-block check of EVP_DecryptFinal: 1 to 8 bytes, each holding the count.
bool strip_block_padding(const unsigned char* data, long& length)
{
    // Needs a length of at least 8, which the caller's check ensures, so the loop cannot start
    // before the buffer. For example, 16 bytes ending in 3, 3, 3 leave 13.
    const unsigned char count = data[length - 1];
    if (count == 0 || count > idea_block_length)
        return false;
    for (long i = length - count; i < length; ++i)
        if (data[i] != count)
            return false;
    length -= count;
    return true;
}

bool idea_cbc_decrypt(const unsigned char* iv, const char* password, unsigned char* data, long& length)
{
    if (length <= 0 || length % idea_block_length != 0)
        return false;
    unsigned char key[idea_key_length];
    bool decrypted = derive_idea_key(password, iv, key);
    if (decrypted) {
        prepare_libgcrypt();
        gcry_cipher_hd_t handle = nullptr;
        decrypted = gcry_cipher_open(&handle, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0) == 0;
        // Owns the handle from here on, so it is closed whichever later step fails.
        GcryCipherPtr cipher(handle);
        decrypted = decrypted && gcry_cipher_setkey(handle, key, sizeof key) == 0 &&
                    gcry_cipher_setiv(handle, iv, idea_block_length) == 0 &&
                    gcry_cipher_decrypt(handle, data, static_cast<size_t>(length), nullptr, 0) == 0;
    }
    // Runs after failures too, since the key may be written by then. A wrong password usually
    // shows only in the padding check that follows, and can pass it by chance.
    OPENSSL_cleanse(key, sizeof key);
    return decrypted && strip_block_padding(data, length);
}

}  // namespace

bool fallback_decrypt(Fallback fallback, const unsigned char* iv, const char* password, unsigned char* data,
                      long& length)
{
    switch (fallback) {
    case Fallback::libgcrypt_idea_cbc:
        return idea_cbc_decrypt(iv, password, data, length);
    case Fallback::none:
        break;
    }
    return false;
}

}  // namespace quorvane

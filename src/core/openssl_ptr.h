// Owning handles for OpenSSL objects and C streams: every object the tool
// obtains is released by its handle, so no early return can leak it.
#pragma once

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace quorvane {

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const noexcept
    {
        Release(object);
    }
};

// Files are only read: a failure to close one loses nothing.
inline void close_file(FILE* file) noexcept { static_cast<void>(std::fclose(file)); }

using FilePtr = std::unique_ptr<FILE, Releaser<close_file>>;
using BioPtr = std::unique_ptr<BIO, Releaser<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Releaser<X509_free>>;
using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, Releaser<X509_PUBKEY_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Releaser<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Releaser<EVP_CIPHER_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Releaser<PKCS8_PRIV_KEY_INFO_free>>;
using EncodeCtxPtr = std::unique_ptr<EVP_ENCODE_CTX, Releaser<EVP_ENCODE_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Releaser<PKCS12_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Releaser<X509_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Releaser<BN_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Releaser<PKCS7_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Releaser<X509_REQ_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Releaser<OSSL_DECODER_CTX_free>>;
using KeymgmtPtr = std::unique_ptr<EVP_KEYMGMT, Releaser<EVP_KEYMGMT_free>>;

// Stacks that own what they hold: a PKCS#12 container's contents and its
// bags.
inline void free_pkcs7_stack(STACK_OF(PKCS7) * stack) noexcept { sk_PKCS7_pop_free(stack, PKCS7_free); }
inline void free_safe_bag_stack(STACK_OF(PKCS12_SAFEBAG) * stack) noexcept
{
    sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free);
}
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Releaser<free_pkcs7_stack>>;
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Releaser<free_safe_bag_stack>>;

// Password-based encryption's parameters, as unpacked from an algorithm's.
using PbeParametersPtr = std::unique_ptr<PBEPARAM, Releaser<PBEPARAM_free>>;
using Pbes2ParametersPtr = std::unique_ptr<PBE2PARAM, Releaser<PBE2PARAM_free>>;
using Pbkdf2ParametersPtr = std::unique_ptr<PBKDF2PARAM, Releaser<PBKDF2PARAM_free>>;
using ScryptParametersPtr = std::unique_ptr<SCRYPT_PARAMS, Releaser<SCRYPT_PARAMS_free>>;

// Text OpenSSL allocated (a PEM block's name or header, say).
inline void free_openssl_text(char* text) noexcept { OPENSSL_free(text); }
using OpensslTextPtr = std::unique_ptr<char, Releaser<free_openssl_text>>;

}  // namespace quorvane

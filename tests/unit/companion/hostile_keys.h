// Files that ask a reader for more derivation work than any program's
// files do, built field by field: the tool's preparation leaves OpenSSL's
// cipher table empty, which the library's own builders need. Their
// encrypted bytes are filler, as nothing may try them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "fixtures.h"
#include "openssl_ptr.h"

namespace quorvane::test {

// An encrypted PKCS#8 key under PBES2 with `key_function`, which it takes.
inline X509SigPtr encrypted_key_with(X509_ALGOR* key_function)
{
    unsigned char iv[16] = {2};
    std::unique_ptr<PBE2PARAM, Releaser<PBE2PARAM_free>> scheme(PBE2PARAM_new());
    ASN1_OCTET_STRING* iv_string = ASN1_OCTET_STRING_new();
    if (!scheme || iv_string == nullptr || ASN1_OCTET_STRING_set(iv_string, iv, sizeof iv) != 1)
        return nullptr;
    X509_ALGOR_free(scheme->keyfunc);
    scheme->keyfunc = key_function;
    X509_ALGOR_set0(scheme->encryption, OBJ_nid2obj(NID_aes_256_cbc), V_ASN1_OCTET_STRING, iv_string);
    ASN1_STRING* parameters = ASN1_item_pack(scheme.get(), ASN1_ITEM_rptr(PBE2PARAM), nullptr);
    X509SigPtr key(X509_SIG_new());
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* encrypted = nullptr;
    X509_SIG_getm(key.get(), &algorithm, &encrypted);
    const unsigned char filler[64] = {3};
    if (scheme->keyfunc == nullptr || parameters == nullptr ||
        X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_pbes2), V_ASN1_SEQUENCE, parameters) != 1 ||
        ASN1_OCTET_STRING_set(encrypted, filler, sizeof filler) != 1)
        return nullptr;
    return key;
}

// PBKDF2 with `iterations`, written as given, negative ones included.
inline X509SigPtr encrypted_key_asking(long long iterations)
{
    unsigned char salt[16] = {1};
    std::unique_ptr<PBKDF2PARAM, Releaser<PBKDF2PARAM_free>> parameters(PBKDF2PARAM_new());
    if (!parameters || ASN1_TYPE_set_octetstring(parameters->salt, salt, sizeof salt) != 1 ||
        ASN1_INTEGER_set_int64(parameters->iter, iterations) != 1)
        return nullptr;
    X509_ALGOR* function = X509_ALGOR_new();
    ASN1_STRING* packed = ASN1_item_pack(parameters.get(), ASN1_ITEM_rptr(PBKDF2PARAM), nullptr);
    if (function == nullptr || packed == nullptr ||
        X509_ALGOR_set0(function, OBJ_nid2obj(NID_id_pbkdf2), V_ASN1_SEQUENCE, packed) != 1)
        return nullptr;
    return encrypted_key_with(function);
}

// scrypt with N, r and p, inside OpenSSL's own 32 MiB memory cap whatever p.
inline X509SigPtr encrypted_key_asking_scrypt(std::uint64_t n, std::uint64_t r, std::uint64_t p)
{
    unsigned char salt[16] = {1};
    std::unique_ptr<SCRYPT_PARAMS, Releaser<SCRYPT_PARAMS_free>> parameters(SCRYPT_PARAMS_new());
    if (!parameters || ASN1_OCTET_STRING_set(parameters->salt, salt, sizeof salt) != 1 ||
        ASN1_INTEGER_set_uint64(parameters->costParameter, n) != 1 ||
        ASN1_INTEGER_set_uint64(parameters->blockSize, r) != 1 ||
        ASN1_INTEGER_set_uint64(parameters->parallelizationParameter, p) != 1)
        return nullptr;
    X509_ALGOR* function = X509_ALGOR_new();
    ASN1_STRING* packed = ASN1_item_pack(parameters.get(), ASN1_ITEM_rptr(SCRYPT_PARAMS), nullptr);
    if (function == nullptr || packed == nullptr ||
        X509_ALGOR_set0(function, OBJ_nid2obj(NID_id_scrypt), V_ASN1_SEQUENCE, packed) != 1)
        return nullptr;
    return encrypted_key_with(function);
}

inline void write_pkcs8_pem(const std::string& path, const X509_SIG* key, const char* append = nullptr)
{
    BioPtr out(BIO_new_file(path.c_str(), "wb"));
    ASSERT_TRUE(out && key != nullptr && PEM_write_bio_PKCS8(out.get(), key) == 1);
    if (append != nullptr) {
        ASSERT_GT(BIO_puts(out.get(), append), 0);
    }
}

inline void write_pkcs12(const std::string& path, PKCS12* container)
{
    BioPtr out(BIO_new_file(path.c_str(), "wb"));
    ASSERT_TRUE(out && i2d_PKCS12_bio(out.get(), container) == 1);
}

// The fixture's own container, its MAC's count set to `iterations`; the MAC
// itself is left as it was, as nothing may check it.
inline void write_pkcs12_mac_asking(const std::string& path, long long iterations)
{
    BioPtr in(BIO_new_file(test::fixture("convert-modern.p12").c_str(), "rb"));
    Pkcs12Ptr container(in ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
    ASSERT_TRUE(container);
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, container.get());
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(count), iterations), 1);
    write_pkcs12(path, container.get());
}

}  // namespace quorvane::test

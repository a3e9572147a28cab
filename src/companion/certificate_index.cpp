#include "certificate_index.h"

#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_library.h"
#include "openssl_ptr.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// The numbers that make up an RSA, DSA or EC public key (an EC key's
// point as its coordinates, since a file may hold it compressed or not),
// read as the key's parameters: encoding the key instead sets up an
// encoder each time, which costs more than the rest of a conversion. False
// for a key of another type.
bool append_numbers(const EVP_PKEY* key, std::string& identity)
{
    static const std::vector<const char*> rsa = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E};
    static const std::vector<const char*> dsa = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                                 OSSL_PKEY_PARAM_PUB_KEY};
    static const std::vector<const char*> ec = {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y};
    // Any key with a point is taken by its point (an SM2 key's too, whose
    // type is none of these).
    const std::vector<const char*>* names = EVP_PKEY_is_a(key, "RSA") == 1   ? &rsa
                                            : EVP_PKEY_is_a(key, "DSA") == 1 ? &dsa
                                                                             : &ec;
    std::string numbers;
    for (const char* name : *names) {
        BIGNUM* number = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
            return false;
        const BignumPtr owned(number);
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
        static_cast<void>(BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data())));
        numbers += std::to_string(bytes.size()) + ':' + bytes;
    }
    identity += numbers;
    return true;
}

// The subject's, or the issuer's, name as the index keys it: the hash of
// its canonical form, as name comparisons see it; 0 when it cannot be had.
unsigned long name_key(const X509_NAME* name)
{
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, conversion_context(), nullptr, &hashed);
    // Names that cannot be hashed share key 0, which costs extra checks but no wrong match, as
    // issuer_of confirms its candidates.
    return hashed == 1 ? hash : 0;
}

}  // namespace

std::string public_key_identity(const EVP_PKEY* key)
{
    const ErrorQueueClearedOnExit clear_errors;
    if (key == nullptr)
        return {};
    std::string identity =
        std::string(EVP_PKEY_get0_type_name(key) != nullptr ? EVP_PKEY_get0_type_name(key) : "") + '/';
    if (append_numbers(key, identity))
        return identity;
    OpensslBytes encoded;
    encoded.length = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &encoded.data);
    if (encoded.length <= 0)
        return {};
    identity.append(reinterpret_cast<const char*>(encoded.data), static_cast<std::size_t>(encoded.length));
    return identity;
}

CertificateIndex index_certificates(const std::vector<X509Ptr>& certificates)
{
    const ErrorQueueClearedOnExit clear_errors;
    CertificateIndex index;
    for (std::size_t position = 0; position < certificates.size(); ++position) {
        X509* certificate = certificates[position].get();
        // A null entry is skipped but still counts as a position.
        if (certificate == nullptr)
            continue;
        const std::string identity = public_key_identity(X509_get0_pubkey(certificate));
        // A certificate without a usable key can still be found by its subject.
        if (!identity.empty())
            index.by_public_key[identity].push_back(position);
        index.by_subject[name_key(X509_get_subject_name(certificate))].push_back(position);
    }
    return index;
}

std::size_t own_certificate_of(const CertificateIndex& index, const std::vector<X509Ptr>& certificates,
                               const EVP_PKEY* key)
{
    const ErrorQueueClearedOnExit clear_errors;
    // A null key has an empty identity, which is never indexed, so it finds nothing.
    const auto found = index.by_public_key.find(public_key_identity(key));
    if (found == index.by_public_key.end())
        return no_certificate;
    for (const std::size_t position : found->second) {
        // The certificate may have been set to null since indexing; X509_get0_pubkey then returns
        // null.
        const EVP_PKEY* public_key = X509_get0_pubkey(certificates[position].get());
        if (public_key != nullptr && EVP_PKEY_eq(public_key, key) == 1)
            return position;
    }
    return no_certificate;
}

std::size_t issuer_of(const CertificateIndex& index, const std::vector<X509Ptr>& certificates, X509* subject)
{
    const ErrorQueueClearedOnExit clear_errors;
    const auto found = index.by_subject.find(name_key(X509_get_issuer_name(subject)));
    if (found == index.by_subject.end())
        return no_certificate;
    // Positions were added in ascending order, so the first match is the earliest in the file.
    // X509_check_issued compares names and extensions and does not verify the signature; a
    // self-issued subject still in the vector can be its own answer.
    for (const std::size_t position : found->second)
        if (certificates[position] && X509_check_issued(certificates[position].get(), subject) == X509_V_OK)
            return position;
    return no_certificate;
}

}  // namespace quorvane

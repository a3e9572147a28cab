// Certificates found by what identifies them rather than by trying each in
// turn: a key's own certificate by its public key, a certificate's issuer by
// its subject. A file of thousands of keys and certificates is then matched
// and its chains walked in about linear time.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "openssl_ptr.h"

namespace quorvane {

struct CertificateIndex {
    // Each holds the certificates' positions in the file's order.
    std::unordered_map<std::string, std::vector<std::size_t>> by_public_key;
    std::unordered_map<unsigned long, std::vector<std::size_t>> by_subject;
};

inline constexpr std::size_t no_certificate = static_cast<std::size_t>(-1);

// The bytes that stand for a public key, whatever its encoding in a file (an
// EC point compressed or not): equal keys give equal bytes. Empty for a key
// without a public part.
std::string public_key_identity(const EVP_PKEY* key);

CertificateIndex index_certificates(const std::vector<X509Ptr>& certificates);

// The first certificate whose public key is `key`; no_certificate when none.
std::size_t own_certificate_of(const CertificateIndex& index, const std::vector<X509Ptr>& certificates,
                               const EVP_PKEY* key);

// Whether `bundle` is a PKCS#7 bundle of certificates (signed data, as a
// .p7b file holds them).
inline bool is_certificate_bundle(const PKCS7* bundle)
{
    return bundle != nullptr && PKCS7_type_is_signed(bundle) != 0;
}

// A bundle's certificates, in its order; null for any other PKCS#7.
inline const STACK_OF(X509) * bundle_certificates(const PKCS7* bundle)
{
    return is_certificate_bundle(bundle) && bundle->d.sign != nullptr ? bundle->d.sign->cert : nullptr;
}

// The first certificate still held in `certificates` (a null one has been
// taken) that issued `subject`; no_certificate when none.
std::size_t issuer_of(const CertificateIndex& index, const std::vector<X509Ptr>& certificates, X509* subject);

}  // namespace quorvane

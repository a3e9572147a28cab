// The accepted set, in one place: which PEM labels each read takes, how a
// key block may be protected, which ciphers may protect it, and which key
// algorithms may come back. It is the set of a TLS-only OpenSSL 0.9.8
// application; anything outside it is refused before the library sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "openssl_ptr.h"

namespace quorvane {

// The libraries' password buffer: longer passphrases are cut to this size.
inline constexpr std::size_t passphrase_capacity = 1024;

enum class KeyBlockForm {
    traditional,      // algorithm-specific DER, may carry Proc-Type/DEK-Info
    pkcs8,            // PrivateKeyInfo, never encrypted
    pkcs8_encrypted,  // no password-based scheme is available: never opens
};

struct KeyLabel {
    const char* label;
    KeyBlockForm form;
    int pkey_type;  // what a traditional block decodes as
};

inline constexpr KeyLabel key_labels[] = {
    {"RSA PRIVATE KEY", KeyBlockForm::traditional, EVP_PKEY_RSA},
    {"DSA PRIVATE KEY", KeyBlockForm::traditional, EVP_PKEY_DSA},
    {"EC PRIVATE KEY", KeyBlockForm::traditional, EVP_PKEY_EC},
    {"PRIVATE KEY", KeyBlockForm::pkcs8, EVP_PKEY_NONE},
    {"ENCRYPTED PRIVATE KEY", KeyBlockForm::pkcs8_encrypted, EVP_PKEY_NONE},
};

inline constexpr const char* certificate_labels[] = {"CERTIFICATE", "X509 CERTIFICATE"};

// A certificate with trust settings: OpenSSL's certificate read does not
// take it.
inline constexpr char trusted_certificate_label[] = "TRUSTED CERTIFICATE";

// The most of a block's header that is kept. A valid encryption header is
// two short lines; a block taken whose header is longer is refused, as the
// reader would refuse a block it has no memory for.
inline constexpr std::size_t header_limit = std::size_t{16} * 1024;

inline constexpr const char* accepted_key_algorithms[] = {"RSA", "DSA", "EC"};

// The named curves OpenSSL 3 knows and the application's OpenSSL 0.9.8 does
// not: a key on one of them, named by its identifier, does not decode there.
// With explicit parameters it does, as a key on a prime curve.
inline constexpr const char* curves_not_known[] = {
    "brainpoolP160r1", "brainpoolP160t1", "brainpoolP192r1", "brainpoolP192t1", "brainpoolP224r1",
    "brainpoolP224t1", "brainpoolP256r1", "brainpoolP256t1", "brainpoolP320r1", "brainpoolP320t1",
    "brainpoolP384r1", "brainpoolP384t1", "brainpoolP512r1", "brainpoolP512t1",
};

// The curves a new EC key is best made on, which every OpenSSL knows.
inline constexpr const char* suggested_curves[] = {"P-256", "P-384", "P-521"};

// What decrypts a cipher when the linked OpenSSL was built without it
// (Debian's is built without IDEA).
enum class Fallback { none, idea_cbc };

struct CipherRule {
    const char* name;  // as written in DEK-Info: upper case, exact
    int iv_length;
    int key_length;
    bool in_legacy_provider;  // OpenSSL 3 keeps it out of the default provider
    Fallback fallback;
};

inline constexpr CipherRule pem_ciphers[] = {
    {"DES-CBC", 8, 8, true, Fallback::none},        {"DES-EDE3-CBC", 8, 24, false, Fallback::none},
    {"IDEA-CBC", 8, 16, true, Fallback::idea_cbc},  {"RC4", 0, 16, true, Fallback::none},
    {"RC2-CBC", 8, 16, true, Fallback::none},       {"AES-128-CBC", 16, 16, false, Fallback::none},
    {"AES-192-CBC", 16, 24, false, Fallback::none}, {"AES-256-CBC", 16, 32, false, Fallback::none},
};

// The password prompt of a certificate block that carries encryption headers.
inline constexpr const char pem_passphrase_prompt[] = "Enter PEM pass phrase:";
inline constexpr int prompted_passphrase_min_length = 4;

template <typename Entry, std::size_t Count, typename Matches>
const Entry* find_entry(const Entry (&table)[Count], Matches matches)
{
    for (const Entry& entry : table)
        if (matches(entry))
            return &entry;
    return nullptr;
}

// The table entries for a label or a cipher name, compared exactly; null
// (false) for anything outside the accepted set.
inline const KeyLabel* find_key_label(std::string_view label)
{
    return find_entry(key_labels, [&](const KeyLabel& entry) { return label == entry.label; });
}

inline bool is_certificate_label(std::string_view label)
{
    return find_entry(certificate_labels, [&](const char* entry) { return label == entry; }) != nullptr;
}

inline const CipherRule* find_pem_cipher(std::string_view name)
{
    return find_entry(pem_ciphers, [&](const CipherRule& rule) { return name == rule.name; });
}

// The cipher a converted key is written under when none is named.
inline constexpr char default_pem_cipher[] = "AES-256-CBC";

// The key's algorithm as the accepted set names it ("RSA"); null for any
// other.
inline const char* accepted_algorithm(const EVP_PKEY* key)
{
    const char* const* found =
        find_entry(accepted_key_algorithms, [&](const char* name) { return EVP_PKEY_is_a(key, name) == 1; });
    return found != nullptr ? *found : nullptr;
}

// How a key's curve is written in its public half, as a certificate holds
// it: by its identifier (then `curve` is its name), by explicit parameters,
// or not at all (a key of another kind).
enum class CurveForm { none, named, explicit_parameters };

inline CurveForm curve_form(const EVP_PKEY* key, std::string* curve = nullptr)
{
    X509_PUBKEY* encoded = nullptr;
    if (X509_PUBKEY_set(&encoded, const_cast<EVP_PKEY*>(key)) != 1)
        return CurveForm::none;
    const X509PubkeyPtr public_key(encoded);
    X509_ALGOR* algorithm = nullptr;
    int parameter_type = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    const ASN1_OBJECT* algorithm_id = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, public_key.get()) != 1)
        return CurveForm::none;
    X509_ALGOR_get0(&algorithm_id, &parameter_type, &parameter, algorithm);
    if (OBJ_obj2nid(algorithm_id) != NID_X9_62_id_ecPublicKey)
        return CurveForm::none;
    if (parameter_type == V_ASN1_SEQUENCE)
        return CurveForm::explicit_parameters;
    if (parameter_type != V_ASN1_OBJECT)
        return CurveForm::none;
    if (curve != nullptr) {
        const char* name = OBJ_nid2sn(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)));
        *curve = name != nullptr ? name : "";
    }
    return CurveForm::named;
}

// The name of the named curve an EC key is on, when the application's
// OpenSSL does not know it; empty for any other key.
inline std::string unknown_named_curve(const EVP_PKEY* key)
{
    std::string curve;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || curve_form(key, &curve) != CurveForm::named)
        return {};
    const bool unknown = find_entry(curves_not_known, [&](const char* name) { return curve == name; }) != nullptr;
    return unknown ? curve : std::string();
}

// An SM2 key whose curve is written out in explicit parameters: OpenSSL 3
// makes it an SM2 key, the application's OpenSSL 0.9.8 an EC key on a prime
// curve, which it accepts.
inline bool sm2_with_explicit_parameters(const EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "SM2") == 1 && curve_form(key) == CurveForm::explicit_parameters;
}

// The traditional label a key of the accepted set is written under; null
// for a key outside it, a key on a curve the application does not know
// included.
inline const KeyLabel* traditional_label(const EVP_PKEY* key)
{
    if (accepted_algorithm(key) == nullptr || !unknown_named_curve(key).empty())
        return nullptr;
    const int type = EVP_PKEY_get_base_id(key);
    return find_entry(key_labels, [&](const KeyLabel& entry) {
        return entry.form == KeyBlockForm::traditional && entry.pkey_type == type;
    });
}

}  // namespace quorvane

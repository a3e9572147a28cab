/*
 * Turns DER into keys and certificates added to a Reading. read_der tries PKCS#12, a certificate,
 * a PKCS#7 bundle and then a key, and the first that parses settles the file's form. take_key_der
 * handles one key: a plain one is decoded directly, while an encrypted one has to pass the cipher
 * check, worth_deriving, the passphrase and the work budget, in that order, before decrypt_pkcs8
 * derives anything. A key that does not decode or decrypt is recorded there with its cause.
 */
#include "input_der.h"

#include <cstdint>
#include <utility>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "certificate_index.h"
#include "derivation_limits.h"
#include "input_pkcs12.h"
#include "openssl_library.h"
#include "text_format.h"
#include "wiped_bytes.h"

namespace quorvane {

PkeyPtr decode_plain_key(const unsigned char* der, std::size_t length)
{
    EVP_PKEY* key = nullptr;
    // The null structure and key type let PKCS#8, PKCS#1 and SEC 1 all decode. The decoder moves
    // der and length on as it reads, and these are this function's own copies.
    DecoderCtxPtr decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, conversion_context(), nullptr));
    if (!decoder || OSSL_DECODER_from_data(decoder.get(), &der, &length) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// Whether a key's DER is PKCS#8's PrivateKeyInfo.

namespace {

bool is_pkcs8(const unsigned char* der, std::size_t length)
{
    const ErrorQueueClearedOnExit clear_errors;
    const unsigned char* cursor = der;
    // A failed parse is an ordinary answer here: PKCS#1 data, as in an RSA PRIVATE KEY block,
    // gives false.
    return Pkcs8Ptr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(length))) != nullptr;
}

// The algorithm a PKCS#8 key that does not decode names, as OpenSSL names
// its keys ("RSA-PSS"); empty when it names none.
std::string pkcs8_algorithm(const unsigned char* der, std::size_t length)
{
    const ErrorQueueClearedOnExit clear_errors;
    const unsigned char* cursor = der;
    const Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(length)));
    const ASN1_OBJECT* object = nullptr;
    if (!info || PKCS8_pkey_get0(&object, nullptr, nullptr, nullptr, info.get()) != 1)
        return {};
    const int nid = OBJ_obj2nid(object);
    if (nid == NID_undef)
        return {};
    // The short name is looked up to get the name OpenSSL gives such keys: RSASSA-PSS comes back
    // as RSA-PSS. Where no key management is found, the short name itself is returned.
    const KeymgmtPtr management(EVP_KEYMGMT_fetch(conversion_context(), OBJ_nid2sn(nid), nullptr));
    const char* name = management ? EVP_KEYMGMT_get0_name(management.get()) : nullptr;
    return name != nullptr ? name : OBJ_nid2sn(nid);
}

}  // namespace

void add_plain_key(Reading& reading, PkeyPtr key, const std::string& origin, const unsigned char* der,
                   std::size_t length, bool cut)
{
    add_key(reading, std::move(key), origin, cut);
    // The flag is set on the last entry, so add_key has to have appended the key by now.
    reading.input.keys.back().algorithm_structure = !is_pkcs8(der, length);
}

// The memory scrypt may take: what N*r at scrypt_cost_limit needs (128
// bytes a unit), where OpenSSL's PKCS#8 reader stops at 32 MiB, below the

namespace {

// 64 MiB of botan's default (N=65536, r=8).
constexpr std::uint64_t scrypt_memory_limit = 128 * static_cast<std::uint64_t>(scrypt_cost_limit) + (1U << 20U);

// The PBES2 parameters of a key whose derivation is scrypt; null for any
// other.
Pbes2ParametersPtr scrypt_pbes2(const X509_ALGOR* algorithm)
{
    if (algorithm == nullptr || algorithm->parameter == nullptr || OBJ_obj2nid(algorithm->algorithm) != NID_pbes2)
        return nullptr;
    Pbes2ParametersPtr pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    // decrypt_scrypt_pkcs8 uses keyfunc and encryption without testing them, so both are tested
    // here.
    if (!pbes2 || pbes2->keyfunc == nullptr || OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_scrypt ||
        pbes2->encryption == nullptr)
        return nullptr;
    return pbes2;
}

// A PBES2 key under scrypt, decrypted as PKCS8_decrypt does it but with
// OpenSSL's memory cap raised to scrypt_memory_limit; its cost was held to
// scrypt_cost_limit before.
Pkcs8Ptr decrypt_scrypt_pkcs8(const X509_SIG* encrypted, const PBE2PARAM& pbes2, const PassphraseSource& source)
{
    const ScryptParametersPtr scrypt(static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2.keyfunc->parameter)));
    const CipherPtr cipher(
        EVP_CIPHER_fetch(conversion_context(), OBJ_nid2sn(OBJ_obj2nid(pbes2.encryption->algorithm)), nullptr));
    const CipherCtxPtr context(EVP_CIPHER_CTX_new());
    std::uint64_t n = 0;
    std::uint64_t r = 0;
    std::uint64_t p = 0;
    // The cipher is set first, without a key, because EVP_CIPHER_asn1_to_param needs it in the
    // context to read the IV from the parameters.
    if (!scrypt || !cipher || !context || ASN1_INTEGER_get_uint64(&n, scrypt->costParameter) != 1 ||
        ASN1_INTEGER_get_uint64(&r, scrypt->blockSize) != 1 ||
        ASN1_INTEGER_get_uint64(&p, scrypt->parallelizationParameter) != 1 ||
        EVP_CipherInit_ex2(context.get(), cipher.get(), nullptr, nullptr, 0, nullptr) != 1 ||
        EVP_CIPHER_asn1_to_param(context.get(), pbes2.encryption->parameter) <= 0)
        return nullptr;
    const int key_length = EVP_CIPHER_CTX_get_key_length(context.get());
    std::uint64_t asked_length = 0;
    // scrypt's parameters may leave keyLength out; when present it has to equal the cipher's own,
    // 32 bytes for AES-256, or nothing is derived.
    if (key_length <= 0 || key_length > EVP_MAX_KEY_LENGTH ||
        (scrypt->keyLength != nullptr && (ASN1_INTEGER_get_uint64(&asked_length, scrypt->keyLength) != 1 ||
                                          asked_length != static_cast<std::uint64_t>(key_length))))
        return nullptr;
    const ASN1_OCTET_STRING* salt = scrypt->salt;
    WipedBytes key;
    key.bytes.resize(static_cast<std::size_t>(key_length));
    // scrypt's main table takes 128*N*r bytes, 64 MiB for N=65536 and r=8, and its smaller buffers
    // come on top. The second EVP_CipherInit_ex2 brings just the key: its null cipher and IV keep
    // those set above.
    if (EVP_PBE_scrypt_ex(source.phrase.text, source.phrase.length(), ASN1_STRING_get0_data(salt),
                          static_cast<std::size_t>(ASN1_STRING_length(salt)), n, r, p, scrypt_memory_limit,
                          key.bytes.data(), key.bytes.size(), conversion_context(), nullptr) != 1 ||
        EVP_CipherInit_ex2(context.get(), nullptr, key.bytes.data(), nullptr, 0, nullptr) != 1)
        return nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_get0(encrypted, nullptr, &data);
    const int length = ASN1_STRING_length(data);
    WipedBytes plain;
    // A decrypting update may write up to a block more than it is given, hence the room beyond the
    // ciphertext's length.
    plain.bytes.resize(static_cast<std::size_t>(length) + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    int tail = 0;
    // With a CBC cipher a wrong passphrase mostly shows here, as bad padding in the last block. If
    // the padding happens to fit, parsing the plaintext is the next test.
    if (EVP_CipherUpdate(context.get(), plain.bytes.data(), &written, ASN1_STRING_get0_data(data), length) != 1 ||
        EVP_CipherFinal_ex(context.get(), plain.bytes.data() + written, &tail) != 1)
        return nullptr;
    const unsigned char* cursor = plain.bytes.data();
    // The sum is the plaintext without its padding: 48 bytes of AES-CBC ciphertext ending in 5
    // bytes of padding give 32 from the update and 11 from the final call, so 43.
    return Pkcs8Ptr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, written + tail));
}

// An encrypted PKCS#8 key, decrypted with the whole passphrase.
PkeyPtr decrypt_pkcs8(const X509_SIG* encrypted, const PassphraseSource& source)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(encrypted, &algorithm, nullptr);
    // scrypt goes its own way because PKCS8_decrypt_ex would stop at OpenSSL's memory cap. On both
    // ways a failed decryption reaches pkcs8_key as a null pointer.
    if (const Pbes2ParametersPtr pbes2 = scrypt_pbes2(algorithm))
        return pkcs8_key(decrypt_scrypt_pkcs8(encrypted, *pbes2, source).get());
    const Pkcs8Ptr info(PKCS8_decrypt_ex(encrypted, source.phrase.text, static_cast<int>(source.phrase.length()),
                                         conversion_context(), nullptr));
    return pkcs8_key(info.get());
}

// The cipher a PBES2 key's parameters name, when this OpenSSL cannot
// decrypt a PBES2 key with it: one it lacks (Serpent), or an AEAD mode it
// has no PBES2 parameters for (AES-256-GCM, as botan writes); empty
// otherwise, and for other schemes.
std::string pbes2_cipher_lacking(const X509_ALGOR* algorithm)
{
    const ErrorQueueClearedOnExit clear_errors;
    if (algorithm == nullptr || algorithm->parameter == nullptr || OBJ_obj2nid(algorithm->algorithm) != NID_pbes2)
        return {};
    const Pbes2ParametersPtr pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    if (!pbes2 || pbes2->encryption == nullptr)
        return {};
    const ASN1_OBJECT* object = pbes2->encryption->algorithm;
    const int nid = OBJ_obj2nid(object);
    // An algorithm OpenSSL has no number for cannot be fetched by name; it goes on as a null
    // cipher and is named by its OID below.
    const CipherPtr cipher(nid != NID_undef ? EVP_CIPHER_fetch(conversion_context(), OBJ_nid2sn(nid), nullptr)
                                            : nullptr);
    if (cipher && (EVP_CIPHER_get_flags(cipher.get()) & EVP_CIPH_FLAG_AEAD_CIPHER) == 0)
        return {};
    if (cipher)
        return EVP_CIPHER_get0_name(cipher.get());
    char dotted[128] = {};
    // The final 1 asks for the OID in digits. If no text can be made, the empty result reads to
    // the caller as nothing lacking.
    return OBJ_obj2txt(dotted, sizeof dotted, object, 1) > 0 ? dotted : "";
}

}  // namespace

void take_key_der(Reading& reading, const unsigned char* der, long length, const std::string& origin)
{
    const ErrorQueueClearedOnExit clear_errors;
    const unsigned char* cursor = der;
    // X509_SIG is an algorithm followed by an octet string, the shape of an encrypted PKCS#8 key
    // too. A plain key begins with a version number instead, so it fails this parse and is decoded
    // directly.
    const X509SigPtr encrypted(d2i_X509_SIG(nullptr, &cursor, length));
    if (!encrypted) {
        const auto size = static_cast<std::size_t>(length);
        if (PkeyPtr key = decode_plain_key(der, size)) {
            add_plain_key(reading, std::move(key), origin, der, size);
            return;
        }
        InputFailure failure = failure_of(InputError::key_unreadable);
        failure.algorithm = pkcs8_algorithm(der, size);
        key_not_opened(reading, origin, failure);
        return;
    }
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(encrypted.get(), &algorithm, nullptr);
    // Looked at before the passphrase is asked for, since no passphrase would help with such a
    // cipher.
    if (std::string lacking = pbes2_cipher_lacking(algorithm); !lacking.empty()) {
        InputFailure failure = failure_of(InputError::cipher_unavailable);
        failure.cipher = std::move(lacking);
        key_not_opened(reading, origin, failure);
        return;
    }
    const Iterations asked = pbe_iterations(algorithm, encrypted_key_derivation);
    // Past this point reading.passphrase must not be null: it is dereferenced below whether or not
    // a passphrase was obtained.
    if (!worth_deriving(reading, origin, asked))
        return;
    InputFailure failure;
    // Obtained before spending, so that a key left without a passphrase costs no budget. Its key
    // then stays null, and passphrase_failure supplies the cause.
    const bool obtained = passphrase_for_part(reading);
    if (obtained && !spend(reading, asked, failure)) {
        key_not_opened(reading, origin, failure);
        return;
    }
    PkeyPtr key = obtained ? decrypt_pkcs8(encrypted.get(), *reading.passphrase) : nullptr;
    if (key)
        add_key(reading, std::move(key), origin);
    else
        key_not_opened(reading, origin, failure_of(passphrase_failure(*reading.passphrase)));
}

void take_bundle(Reading& reading, const PKCS7* bundle)
{
    const STACK_OF(X509)* certificates = bundle_certificates(bundle);
    // sk_X509_num gives -1 for a null stack, so the loop does not run. The bundle keeps its own
    // reference to each certificate, so another is taken for the X509Ptr; without it, both would
    // free the same one.
    for (int index = 0; index < sk_X509_num(certificates); ++index)
        if (X509* certificate = sk_X509_value(certificates, index); X509_up_ref(certificate) == 1)
            add_certificate(reading, X509Ptr(certificate));
}

void read_der(Reading& reading, const unsigned char* data, long length)
{
    InputContents& input = reading.input;
    if (length <= 0) {
        input.form = FileForm::empty;
        return;
    }
    // The d2i functions move the pointer they are given, so each attempt starts again from data.
    const unsigned char* cursor = data;
    const Pkcs12Ptr container(d2i_PKCS12(nullptr, &cursor, length));
    if (container) {
        // The form is settled before the container is opened: if no passphrase fits, the later
        // forms are still not tried.
        input.form = FileForm::pkcs12;
        read_pkcs12(reading, container.get());
        return;
    }
    if (add_decoded_certificate(reading, data, length)) {
        input.form = FileForm::der_certificate;
        return;
    }
    cursor = data;
    const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, length));
    if (is_certificate_bundle(bundle.get())) {
        input.form = FileForm::pkcs7_der;
        take_bundle(reading, bundle.get());
        return;
    }
    cursor = data;
    // Parsed here just to name the form; take_key_der parses the data again for itself.
    const X509SigPtr encrypted(d2i_X509_SIG(nullptr, &cursor, length));
    input.form = encrypted ? FileForm::der_encrypted_key : FileForm::der_key;
    take_key_der(reading, data, length, file_form_name(input.form));
    // der_key is what is left over, not yet a finding. Bytes of no known form fail the parse
    // above, take_key_der records key_unreadable, and that entry is dropped here so that the file
    // is not said to hold a key. An encrypted key that did not open keeps its entry. The lists are
    // tested and cleared whole, so the Reading must hold no keys on entry.
    if (input.form == FileForm::der_key && input.keys.empty()) {
        input.keys_not_opened.clear();
        input.form = FileForm::unknown;
    }
}

}  // namespace quorvane

#include "input_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "certificate_decoding.h"
#include "certificate_index.h"
#include "credential_file.h"
#include "input_reader_json.h"
#include "input_reader_pem.h"
#include "input_reader_yaml.h"
#include "input_reading.h"
#include "openssl_library.h"
#include "pem_encryption.h"
#include "policy.h"
#include "text_format.h"
#include "text_repair.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// Every text of the module, in one place. In the error lines, {input}
// stands for the file, {cipher}, {counted}, {iterations} and {limit} for
// the failure's values.
namespace text {
constexpr char pkcs12_label[] = "PKCS12";
constexpr char pkcs7_label[] = "PKCS7";
constexpr char of_file_format[] = " of %s";
constexpr char key_block_format[] = "the key block at line %ld (%s)";
constexpr char key_format[] = "%s %d-bit";
constexpr char prompt_format[] = "Enter pass phrase for %s:";
}  // namespace text

struct ErrorText {
    InputError cause;
    const char* line;    // the whole line, for a read that ended
    const char* clause;  // why one key was passed over
};

constexpr ErrorText error_texts[] = {
    {InputError::none, "", ""},
    {InputError::cannot_read, "cannot read {input}: {system_error}", "cannot be read"},
    {InputError::too_large,
     "cannot read {input}: it is larger than {limit_mib} MiB, far more than a key and its "
     "certificates take",
     "too large"},
    {InputError::not_credentials, "{input} holds nothing OpenSSL can read as a key (PEM, DER or PKCS#12)", "not a key"},
    {InputError::too_many_iterations,
     "refusing {input}: its {counted} asks for {iterations} iterations, above the limit of {limit} that no "
     "program's files reach",
     "it asks for more iterations than any program's files do"},
    {InputError::unusable_iteration_count,
     "refusing {input}: its {counted} gives an iteration count that is not a positive number",
     "its iteration count is not a positive number"},
    {InputError::scrypt_too_costly,
     "refusing {input}: its {counted} asks for scrypt with N*r*p = {iterations}, above the limit of {scrypt_limit} "
     "that no program's files reach",
     "it asks for a costlier scrypt than any program's files do"},
    {InputError::too_much_work,
     "refusing {input}: its keys ask for more than {iterations} iterations in all, more than a file of a few keys "
     "takes",
     "the keys before it took all the work the inputs are given"},
    {InputError::not_tried, "{input}: a key was not tried", "an earlier key with its certificate is taken"},
    {InputError::passphrase_needed, "{input} needs a passphrase: give --passphrase-file, or run on a terminal",
     "it needs a passphrase"},
    {InputError::wrong_passphrase, "cannot open the key in {input}: wrong passphrase, or damaged data",
     "wrong passphrase, or damaged data"},
    {InputError::wrong_pkcs12_passphrase, "cannot open {input}: wrong passphrase", "wrong passphrase"},
    {InputError::pkcs12_mac_unsupported, "cannot open {input}: its MAC is PBMAC1, which this OpenSSL cannot check",
     "its MAC is PBMAC1, which this OpenSSL cannot check"},
    {InputError::pkcs12_unreadable,
     "cannot decrypt the contents of {input}: it may need an algorithm this OpenSSL lacks",
     "it does not decrypt: it may need an algorithm this OpenSSL lacks"},
    {InputError::key_unreadable, "cannot read the key in {input}", "it does not decode"},
    {InputError::bad_encryption_header, "cannot read the encryption header of the key in {input}",
     "its encryption header cannot be read"},
    {InputError::cipher_unavailable,
     "the key in {input} is encrypted with {cipher}, which this OpenSSL cannot "
     "decrypt",
     "encrypted with a cipher this OpenSSL cannot decrypt"},
    {InputError::no_key, "{input} holds no private key", "no key"},
};

constexpr bool error_texts_in_order()
{
    for (std::size_t index = 0; index < std::size(error_texts); ++index)
        if (static_cast<std::size_t>(error_texts[index].cause) != index)
            return false;
    return std::size(error_texts) == static_cast<std::size_t>(InputError::no_key) + 1;
}
static_assert(error_texts_in_order(), "one text per error, in the order of the errors");

struct FormName {
    const char* name;
    const char* id;  // for programs
};

constexpr FormName form_names[] = {
    {"empty", "empty"},
    {"PEM text", "pem"},
    {"PKCS#12 (binary)", "pkcs12"},
    {"PKCS#12 in a PEM block (-----BEGIN PKCS12-----)", "pkcs12_pem"},
    {"a private key in DER", "der_key"},
    {"an encrypted PKCS#8 private key in DER", "der_encrypted_key"},
    {"a certificate in DER", "der_certificate"},
    {"PKCS#7 certificates in DER", "pkcs7_der"},
    {"not a form OpenSSL reads as keys or certificates", "unknown"},
};
static_assert(std::size(form_names) == static_cast<std::size_t>(InputForm::unknown) + 1, "one name per form");

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Releaser<OSSL_DECODER_CTX_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Releaser<PKCS7_free>>;

}  // namespace

void add_certificate(Reading& reading, X509Ptr certificate)
{
    if (reading.budget.first_usable_only)
        reading.budget.certificate_keys.insert(public_key_identity(X509_get0_pubkey(certificate.get())));
    reading.input.certificates.push_back(std::move(certificate));
}

// Decodes a certificate as the checker does and adds it; false when none
// decodes.
bool add_decoded_certificate(Reading& reading, const unsigned char* der, long length)
{
    long retagged = 0;
    X509Ptr certificate = decode_certificate(der, length, &retagged);
    if (!certificate)
        return false;
    if (retagged > 0 && X509_up_ref(certificate.get()) == 1)
        reading.input.certificates_as_read.push_back(
            {X509Ptr(certificate.get()), std::vector<unsigned char>(der, der + retagged)});
    add_certificate(reading, std::move(certificate));
    return true;
}

InputFailure failure_of(InputError cause)
{
    InputFailure failure;
    failure.cause = cause;
    return failure;
}

bool obtain_passphrase(Reading& reading)
{
    PassphraseSource& source = *reading.passphrase;
    if (source.state != PassphraseState::not_asked || !source.ask)
        return obtain(source, "");
    return obtain(source, format(text::prompt_format, reading.path != nullptr ? reading.path : "").c_str());
}

// False, with the failure set, when `found` is over its limit or not a
// count at all.
bool within_iteration_limit(const Iterations& found, InputFailure& failure)
{
    if (!over_limit(found))
        return true;
    failure = failure_of(found.count == not_a_count ? InputError::unusable_iteration_count
                         : found.scrypt             ? InputError::scrypt_too_costly
                                                    : InputError::too_many_iterations);
    failure.counted = found.what;
    failure.iterations = found.count;
    return false;
}

// Takes a derivation's work from what the read has left, before it runs.
// False, with the failure set, when it is over its own limit or over what
// is left.
bool spend(Reading& reading, const Iterations& asked, InputFailure& failure)
{
    if (!within_iteration_limit(asked, failure))
        return false;
    if (work_of(asked) > reading.budget.work_left) {
        failure = failure_of(InputError::too_much_work);
        failure.iterations = reading.budget.work_limit;
        return false;
    }
    reading.budget.work_left -= work_of(asked);
    return true;
}

PkeyPtr pkcs8_key(const PKCS8_PRIV_KEY_INFO* info)
{
    return PkeyPtr(info != nullptr ? EVP_PKCS82PKEY_ex(info, conversion_context(), nullptr) : nullptr);
}

void add_key(Reading& reading, PkeyPtr key, std::string origin, bool cut)
{
    InputKey entry;
    entry.key = std::move(key);
    entry.origin = std::move(origin);
    entry.block = reading.block;
    entry.label = reading.block_label;
    entry.position = reading.input.keys.size() + reading.input.keys_not_opened.size();
    entry.opened_with_cut_passphrase = cut;
    if (reading.budget.first_usable_only && traditional_label(entry.key.get()) != nullptr &&
        reading.budget.certificate_keys.count(public_key_identity(entry.key.get())) > 0)
        reading.budget.answer_known = true;
    reading.input.keys.push_back(std::move(entry));
}

void key_not_opened(Reading& reading, std::string origin, InputFailure failure)
{
    const std::size_t position = reading.input.keys.size() + reading.input.keys_not_opened.size();
    reading.input.keys_not_opened.push_back(
        {std::move(origin), position, std::move(failure), reading.block, reading.block_label});
}

// Whether a protected key is to be tried: the read has a passphrase
// source (without one the file is only described), and no earlier key has
// opened with its certificate where only the first is used; the key is then
// noted as not tried.
bool worth_trying(Reading& reading, const std::string& origin)
{
    if (reading.passphrase == nullptr)
        return false;
    if (!reading.budget.answer_known)
        return true;
    key_not_opened(reading, origin, failure_of(InputError::not_tried));
    return false;
}

bool worth_deriving(Reading& reading, const std::string& origin, const Iterations& asked)
{
    InputFailure failure;
    if (within_iteration_limit(asked, failure))
        return worth_trying(reading, origin);
    key_not_opened(reading, origin, failure);
    return false;
}

// Why a key that needed the passphrase did not open.
InputError passphrase_failure(const PassphraseSource& source)
{
    return source.state == PassphraseState::unavailable ? InputError::passphrase_needed : InputError::wrong_passphrase;
}

namespace {

// The file, through the tool's own wiped buffer, into a memory BIO that
// OpenSSL wipes when freed (and when it grows).
// Reads `path`, or, when it is null, the open `descriptor`, which it closes.
bool read_whole_file(const char* path, int descriptor, BioPtr& contents, InputFailure& failure)
{
    auto file = make_credential_file();
    contents.reset(BIO_new(BIO_s_mem()));
    errno = 0;
    if (path == nullptr)
        adopt_descriptor(descriptor, *file);
    if ((path != nullptr && !open_credential_file(path, *file)) || !contents) {
        failure = failure_of(InputError::cannot_read);
        failure.system_error = errno != 0 ? errno : ENOMEM;
        return false;
    }
#ifdef _WIN32
    // The bytes as they are: PKCS#12 and DER are binary.
    static_cast<void>(_setmode(file->descriptor, _O_BINARY));
#endif
    std::size_t total = 0;
    bool stored = true;
    errno = 0;
    while (stored && refill(*file)) {
        const std::size_t got = file->end - file->start;
        total += got;
        stored = total <= input_limit &&
                 BIO_write(contents.get(), file->buffer + file->start, static_cast<int>(got)) == static_cast<int>(got);
        file->start = file->end;
    }
    const int read_error = errno;
    file.reset();
    if (total > input_limit) {
        failure = failure_of(InputError::too_large);
        return false;
    }
    if (!stored || read_error != 0) {
        failure = failure_of(InputError::cannot_read);
        failure.system_error = stored ? read_error : ENOMEM;
        return false;
    }
    return true;
}

// An unencrypted key, DER, of any algorithm and form (traditional or PKCS#8).
PkeyPtr decode_plain_key(const unsigned char* der, std::size_t length)
{
    EVP_PKEY* key = nullptr;
    DecoderCtxPtr decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, conversion_context(), nullptr));
    if (!decoder || OSSL_DECODER_from_data(decoder.get(), &der, &length) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// Whether a key's DER is PKCS#8's PrivateKeyInfo.
bool is_pkcs8(const unsigned char* der, std::size_t length)
{
    const ErrorQueueClearedOnExit clear_errors;
    const unsigned char* cursor = der;
    return Pkcs8Ptr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(length))) != nullptr;
}

using KeymgmtPtr = std::unique_ptr<EVP_KEYMGMT, Releaser<EVP_KEYMGMT_free>>;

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
    const KeymgmtPtr management(EVP_KEYMGMT_fetch(conversion_context(), OBJ_nid2sn(nid), nullptr));
    const char* name = management ? EVP_KEYMGMT_get0_name(management.get()) : nullptr;
    return name != nullptr ? name : OBJ_nid2sn(nid);
}

// A key that decoded from a PEM block's data (or a DER file's), added with
// the structure it was in.
void add_plain_key(Reading& reading, PkeyPtr key, const std::string& origin, const unsigned char* der,
                   std::size_t length, bool cut = false)
{
    add_key(reading, std::move(key), origin, cut);
    reading.input.keys.back().algorithm_structure = !is_pkcs8(der, length);
}

using Pbes2ParametersPtr = std::unique_ptr<PBE2PARAM, Releaser<PBE2PARAM_free>>;
using ScryptParametersPtr = std::unique_ptr<SCRYPT_PARAMS, Releaser<SCRYPT_PARAMS_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Releaser<EVP_CIPHER_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, Releaser<EVP_CIPHER_CTX_free>>;

// The memory scrypt may take: what N*r at scrypt_cost_limit needs (128
// bytes a unit), where OpenSSL's PKCS#8 reader stops at 32 MiB, below the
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
    const CipherContextPtr context(EVP_CIPHER_CTX_new());
    std::uint64_t n = 0;
    std::uint64_t r = 0;
    std::uint64_t p = 0;
    if (!scrypt || !cipher || !context || ASN1_INTEGER_get_uint64(&n, scrypt->costParameter) != 1 ||
        ASN1_INTEGER_get_uint64(&r, scrypt->blockSize) != 1 ||
        ASN1_INTEGER_get_uint64(&p, scrypt->parallelizationParameter) != 1 ||
        EVP_CipherInit_ex2(context.get(), cipher.get(), nullptr, nullptr, 0, nullptr) != 1 ||
        EVP_CIPHER_asn1_to_param(context.get(), pbes2.encryption->parameter) <= 0)
        return nullptr;
    const int key_length = EVP_CIPHER_CTX_get_key_length(context.get());
    std::uint64_t asked_length = 0;
    if (key_length <= 0 || key_length > EVP_MAX_KEY_LENGTH ||
        (scrypt->keyLength != nullptr && (ASN1_INTEGER_get_uint64(&asked_length, scrypt->keyLength) != 1 ||
                                          asked_length != static_cast<std::uint64_t>(key_length))))
        return nullptr;
    const ASN1_OCTET_STRING* salt = scrypt->salt;
    WipedBytes key;
    key.bytes.resize(static_cast<std::size_t>(key_length));
    if (EVP_PBE_scrypt_ex(source.phrase.text, source.phrase.length(), ASN1_STRING_get0_data(salt),
                          static_cast<std::size_t>(ASN1_STRING_length(salt)), n, r, p, scrypt_memory_limit,
                          key.bytes.data(), key.bytes.size(), conversion_context(), nullptr) != 1 ||
        EVP_CipherInit_ex2(context.get(), nullptr, key.bytes.data(), nullptr, 0, nullptr) != 1)
        return nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_get0(encrypted, nullptr, &data);
    const int length = ASN1_STRING_length(data);
    WipedBytes plain;
    plain.bytes.resize(static_cast<std::size_t>(length) + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(context.get(), plain.bytes.data(), &written, ASN1_STRING_get0_data(data), length) != 1 ||
        EVP_CipherFinal_ex(context.get(), plain.bytes.data() + written, &tail) != 1)
        return nullptr;
    const unsigned char* cursor = plain.bytes.data();
    return Pkcs8Ptr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, written + tail));
}

// An encrypted PKCS#8 key, decrypted with the whole passphrase.
PkeyPtr decrypt_pkcs8(const X509_SIG* encrypted, const PassphraseSource& source)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(encrypted, &algorithm, nullptr);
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
    const CipherPtr cipher(nid != NID_undef ? EVP_CIPHER_fetch(conversion_context(), OBJ_nid2sn(nid), nullptr)
                                            : nullptr);
    if (cipher && (EVP_CIPHER_get_flags(cipher.get()) & EVP_CIPH_FLAG_AEAD_CIPHER) == 0)
        return {};
    if (cipher)
        return EVP_CIPHER_get0_name(cipher.get());
    char dotted[128] = {};
    return OBJ_obj2txt(dotted, sizeof dotted, object, 1) > 0 ? dotted : "";
}

// A key in DER that may be encrypted PKCS#8; nothing protected is tried
// while only describing.
void take_key_der(Reading& reading, const unsigned char* der, long length, const std::string& origin)
{
    const ErrorQueueClearedOnExit clear_errors;
    const unsigned char* cursor = der;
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
    if (std::string lacking = pbes2_cipher_lacking(algorithm); !lacking.empty()) {
        InputFailure failure = failure_of(InputError::cipher_unavailable);
        failure.cipher = std::move(lacking);
        key_not_opened(reading, origin, failure);
        return;
    }
    const Iterations asked = pbe_iterations(algorithm, encrypted_key_derivation);
    if (!worth_deriving(reading, origin, asked))
        return;
    InputFailure failure;
    const bool obtained = obtain_passphrase(reading);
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

// A traditional block's cipher that this OpenSSL lacks.
InputFailure cipher_unavailable_failure(const InputHeaders& headers)
{
    InputFailure failure = failure_of(InputError::cipher_unavailable);
    failure.cipher = headers.cipher_name;
    return failure;
}

// A block's data, as decoded from its base64.
const unsigned char* block_data(const PemBlock& block)
{
    return block.data ? reinterpret_cast<const unsigned char*>(block.data->data) : nullptr;
}

// A traditional block ("Proc-Type: 4,ENCRYPTED", "DEK-Info:"), decrypted
// with any cipher OpenSSL has, as its PEM reader does, or with the fallback
// library for an accepted cipher it lacks: with the whole passphrase, then,
// where that fails, with the tool's cut, as a file made for the tool was.
void take_traditional(Reading& reading, const PemBlock& block, const std::string& origin)
{
    InputHeaders headers;
    switch (read_input_headers(conversion_context(), block.header.c_str(), headers)) {
    case InputHeadersRead::read:
        break;
    case InputHeadersRead::not_readable:
        key_not_opened(reading, origin, failure_of(InputError::bad_encryption_header));
        return;
    case InputHeadersRead::cipher_unavailable:
        key_not_opened(reading, origin, cipher_unavailable_failure(headers));
        return;
    }
    if (!worth_trying(reading, origin))
        return;
    PassphraseSource& source = *reading.passphrase;
    if (!obtain_passphrase(reading)) {
        key_not_opened(reading, origin, failure_of(InputError::passphrase_needed));
        return;
    }
    const std::size_t whole = source.phrase.length();
    const std::size_t lengths[] = {whole, passphrase_capacity};
    const std::size_t tries = whole > passphrase_capacity ? 2 : 1;
    for (std::size_t attempt = 0; attempt < tries; ++attempt) {
        const std::size_t bytes = lengths[attempt];
        WipedBytes der;
        switch (decrypt_input_block(headers, source.phrase.text, bytes, block_data(block), block.length, der.bytes)) {
        case PemDecryption::decrypted:
            if (PkeyPtr key = decode_plain_key(der.bytes.data(), der.bytes.size())) {
                add_plain_key(reading, std::move(key), origin, der.bytes.data(), der.bytes.size(), bytes < whole);
                return;
            }
            break;
        case PemDecryption::cipher_unavailable:
            key_not_opened(reading, origin, cipher_unavailable_failure(headers));
            return;
        case PemDecryption::failed:
        case PemDecryption::out_of_memory:
            break;
        }
    }
    key_not_opened(reading, origin, failure_of(InputError::wrong_passphrase));
}

bool ends_with(const std::string& text, const char* suffix)
{
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The certificates of a PKCS#7 bundle, in its order.
void take_bundle(Reading& reading, const PKCS7* bundle)
{
    if (bundle == nullptr || PKCS7_type_is_signed(bundle) == 0 || bundle->d.sign == nullptr)
        return;
    const STACK_OF(X509)* certificates = bundle->d.sign->cert;
    for (int index = 0; index < sk_X509_num(certificates); ++index)
        if (X509* certificate = sk_X509_value(certificates, index); X509_up_ref(certificate) == 1)
            add_certificate(reading, X509Ptr(certificate));
}

// A label as the commands show it: OpenSSL's reader blanks its control
// characters.
std::string shown_label(std::string label)
{
    for (char& byte : label)
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F)
            byte = ' ';
    return label;
}

// One PEM block, the file's `index`th: a certificate is kept in order, a
// key read; an armoured PKCS#12 is read as one; other blocks are passed
// over.
void take_pem_block(Reading& reading, const PemBlock& block, std::size_t index, long line)
{
    const std::string& label = block.label;
    const unsigned char* data = block_data(block);
    if (is_certificate_label(label) || label == trusted_certificate_label) {
        if (label == trusted_certificate_label) {
            if (X509Ptr certificate(d2i_X509_AUX(nullptr, &data, block.length)); certificate)
                add_certificate(reading, std::move(certificate));
        } else {
            add_decoded_certificate(reading, data, block.length);
        }
        return;
    }
    if (label == text::pkcs7_label) {
        const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &data, block.length));
        take_bundle(reading, bundle.get());
        return;
    }
    if (label == text::pkcs12_label) {
        const Pkcs12Ptr container(d2i_PKCS12(nullptr, &data, block.length));
        if (container) {
            reading.input.form = InputForm::pkcs12_armoured;
            read_pkcs12(reading, container.get());
        }
        return;
    }
    if (!ends_with(label, "PRIVATE KEY") || reading.certificates_only)
        return;
    const std::string shown = shown_label(label);
    const std::string origin = format(text::key_block_format, line, shown.c_str());
    reading.block = index;
    reading.block_label = label;
    if (has_encryption_headers(block.header.c_str()))
        take_traditional(reading, block, origin);
    else
        take_key_der(reading, data, block.length, origin);
    reading.block = not_a_block;
    reading.block_label.clear();
}

// Returns false when the data holds no PEM block at all.
bool read_pem(Reading& reading, const unsigned char* data, long length)
{
    const ErrorQueueClearedOnExit clear_errors;
    const std::size_t blocks = take_pem_blocks(data, static_cast<std::size_t>(length),
                                               [&](std::size_t index, long line, const PemBlock& block) {
                                                   if (index == 0)
                                                       reading.input.form = InputForm::pem;
                                                   take_pem_block(reading, block, index, line);
                                               });
    return blocks > 0;
}

// Data that holds no PEM block: PKCS#12, a certificate or a key, in DER.
void read_der(Reading& reading, const unsigned char* data, long length)
{
    InputContents& input = reading.input;
    if (length <= 0) {
        input.form = InputForm::empty;
        return;
    }
    const unsigned char* cursor = data;
    const Pkcs12Ptr container(d2i_PKCS12(nullptr, &cursor, length));
    if (container) {
        input.form = InputForm::pkcs12;
        read_pkcs12(reading, container.get());
        return;
    }
    if (add_decoded_certificate(reading, data, length)) {
        input.form = InputForm::der_certificate;
        return;
    }
    cursor = data;
    const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &cursor, length));
    if (bundle && PKCS7_type_is_signed(bundle.get()) != 0) {
        input.form = InputForm::der_pkcs7;
        take_bundle(reading, bundle.get());
        return;
    }
    cursor = data;
    const X509SigPtr encrypted(d2i_X509_SIG(nullptr, &cursor, length));
    input.form = encrypted ? InputForm::der_encrypted_key : InputForm::der_key;
    take_key_der(reading, data, length, input_form_name(input.form));
    if (input.form == InputForm::der_key && input.keys.empty()) {
        input.keys_not_opened.clear();
        input.form = InputForm::unknown;
    }
}

// Which certificate is each key's own: the first whose public key is the key's.
void match_certificates(InputContents& input)
{
    const CertificateIndex index = index_certificates(input.certificates);
    for (InputKey& key : input.keys) {
        const std::size_t own = own_certificate_of(index, input.certificates, key.key.get());
        if (own != no_certificate)
            key.own_certificate = static_cast<int>(own);
    }
}

// Reads the data's PEM blocks; data that holds none is read as DER.
void read_data(Reading& reading, const unsigned char* data, long length)
{
    if (!read_pem(reading, data, length))
        read_der(reading, data, length);
}

}  // namespace

const char* input_form_name(InputForm form) { return form_names[static_cast<std::size_t>(form)].name; }

const char* input_form_id(InputForm form) { return form_names[static_cast<std::size_t>(form)].id; }

std::string input_error_line(const InputFailure& failure, const char* path)
{
    const Values values = {
        {"input", path},
        {"system_error", failure.system_error != 0 ? std::strerror(failure.system_error) : ""},
        {"limit_mib", std::to_string(input_limit >> 20)},
        {"cipher", failure.cipher},
        {"counted", failure.counted != nullptr ? failure.counted : ""},
        {"iterations", std::to_string(failure.iterations)},
        {"scrypt_limit", std::to_string(scrypt_cost_limit)},
        {"limit", std::to_string(iteration_limit)},
    };
    return fill(error_texts[static_cast<std::size_t>(failure.cause)].line, values);
}

const char* key_failure_clause(InputError cause) { return error_texts[static_cast<std::size_t>(cause)].clause; }

namespace {

// Why a read with a passphrase found no key to take, when nothing else
// ended it.
void note_missing_key(InputContents& input)
{
    if (input.keys.empty() && !input.keys_not_opened.empty())
        input.failure = input.keys_not_opened.front().failure;
    else if (input.keys.empty())
        input.failure =
            failure_of(input.form == InputForm::unknown || input.form == InputForm::empty ? InputError::not_credentials
                                                                                          : InputError::no_key);
}

// A file read whole, and the text that is read of it: its own, or its
// repair where the scanner frames more blocks in that.
struct LoadedInput {
    BioPtr contents;
    WipedBytes unwrapped;  // the PEM text of JSON or YAML
    WipedBytes repaired;
    const unsigned char* data = nullptr;
    long length = 0;
};

// Loads `path`, or the open `descriptor`, into `loaded`, noting in `input`
// what the file is and what was repaired, or why it cannot be read.
bool load_input(const char* path, int descriptor, LoadedInput& loaded, InputContents& input)
{
    if (!read_whole_file(path, descriptor, loaded.contents, input.failure)) {
        if (input.failure.system_error == EISDIR)
            input.foreign.form = ForeignForm::directory;
        return false;
    }
    char* bytes = nullptr;
    loaded.length = BIO_get_mem_data(loaded.contents.get(), &bytes);
    loaded.data = reinterpret_cast<const unsigned char*>(bytes);
    input.foreign = recognise_foreign_form(loaded.data, static_cast<std::size_t>(loaded.length));
    // Credentials in the JSON a system hands them out in: the PEM text inside
    // is what is read.
    const JsonWrapping wrapping =
        unwrap_json_pem(loaded.data, static_cast<std::size_t>(loaded.length), loaded.unwrapped);
    if (wrapping != JsonWrapping::none) {
        const bool strings = wrapping == JsonWrapping::pem_strings;
        input.foreign.form = strings ? ForeignForm::json_pem : ForeignForm::json_base64_pem;
        input.repairs = strings ? damage_json_strings : damage_json_base64;
        loaded.data = loaded.unwrapped.bytes.data();
        loaded.length = static_cast<long>(loaded.unwrapped.bytes.size());
    } else if (input.foreign.form == ForeignForm::kubernetes_secret_yaml &&
               unwrap_kubernetes_secret_yaml(loaded.data, static_cast<std::size_t>(loaded.length), loaded.unwrapped)) {
        input.repairs = damage_yaml_base64;
        loaded.data = loaded.unwrapped.bytes.data();
        loaded.length = static_cast<long>(loaded.unwrapped.bytes.size());
    }
    const auto length = static_cast<std::size_t>(loaded.length);
    // Text damaged on the way is read as it was meant, where the scanner
    // finds more in the repair than in the text as it is: what it reads as
    // it is (trailing blanks, blanks inside the base64) is never "repaired".
    const unsigned damage = repair_pem_text(loaded.data, length, loaded.repaired);
    if (damage != damage_none && frame_pem_text(loaded.repaired.bytes.data(), loaded.repaired.bytes.size()) >
                                     frame_pem_text(loaded.data, length)) {
        input.repairs |= damage;
        loaded.data = loaded.repaired.bytes.data();
        loaded.length = static_cast<long>(loaded.repaired.bytes.size());
    }
    return true;
}

// Notes the public keys of the certificates a description of `loaded`
// finds, before any derivation: a key block usually comes before its
// certificate, and a key file before the certificate file.
void note_certificates(const LoadedInput& loaded, const char* path, ReadBudget& budget)
{
    InputContents described;
    ReadBudget unused;
    Reading description{nullptr, described, path, unused, true, not_a_block, {}};
    read_data(description, loaded.data, loaded.length);
    for (const X509Ptr& certificate : described.certificates)
        budget.certificate_keys.insert(public_key_identity(X509_get0_pubkey(certificate.get())));
}

// Reads what `loaded` holds into `input`, within the run's `budget`.
void read_loaded(const LoadedInput& loaded, const char* path, PassphraseSource* passphrase, ReadBudget& budget,
                 InputContents& input)
{
    Reading reading{passphrase, input, path, budget, false, not_a_block, {}};
    read_data(reading, loaded.data, loaded.length);
}

// One file read and described whole, in a run of its own.
InputContents read_one_input(const char* path, int descriptor, PassphraseSource* passphrase)
{
    const ErrorQueueClearedOnExit clear_errors;
    const DefaultContext conversion(conversion_context());
    InputContents input;
    LoadedInput loaded;
    if (!load_input(path, descriptor, loaded, input))
        return input;
    ReadBudget budget;
    read_loaded(loaded, path, passphrase, budget, input);
    match_certificates(input);
    if (!input.failure.failed() && passphrase != nullptr)
        note_missing_key(input);
    return input;
}

// A certificate's DER: two certificates are the same when it is.
std::string certificate_encoding(X509* certificate)
{
    OpensslBytes der;
    der.length = i2d_X509(certificate, &der.data);
    return der.length > 0 ? std::string(reinterpret_cast<const char*>(der.data), static_cast<std::size_t>(der.length))
                          : std::string();
}

// Adds the keys and certificates of `part`, one of several inputs, to
// `whole`: each key named with its file, each certificate once. `held`
// holds the encodings of the certificates `whole` has, so that each is
// found once without comparing it with every other.
void add_part(InputContents& whole, InputContents& part, const char* path, std::unordered_set<std::string>& held)
{
    const std::size_t offset = whole.keys.size() + whole.keys_not_opened.size();
    const std::string of_file = format(text::of_file_format, path);
    for (InputKey& key : part.keys) {
        key.origin += of_file;
        key.position += offset;
        whole.keys.push_back(std::move(key));
    }
    for (KeyNotOpened& key : part.keys_not_opened) {
        key.origin += of_file;
        key.position += offset;
        whole.keys_not_opened.push_back(std::move(key));
    }
    for (X509Ptr& certificate : part.certificates) {
        std::string encoding = certificate_encoding(certificate.get());
        if (encoding.empty() || held.insert(std::move(encoding)).second)
            whole.certificates.push_back(std::move(certificate));
    }
    for (CertificateAsRead& as_read : part.certificates_as_read)
        whole.certificates_as_read.push_back(std::move(as_read));
}

}  // namespace

const std::vector<unsigned char>* der_as_read(const std::vector<CertificateAsRead>& table, const X509* certificate)
{
    const auto found = std::find_if(table.begin(), table.end(), [&](const CertificateAsRead& entry) {
        return entry.certificate.get() == certificate;
    });
    return found != table.end() ? &found->der : nullptr;
}

InputContents read_input_file(const char* path, PassphraseSource* passphrase)
{
    return read_one_input(path, -1, passphrase);
}

InputContents read_input_descriptor(int descriptor) { return read_one_input(nullptr, descriptor, nullptr); }

InputContents read_input_files(const std::vector<const char*>& paths, PassphraseSource& passphrase,
                               std::vector<InputPart>& parts, long long work_limit)
{
    const ErrorQueueClearedOnExit clear_errors;
    const DefaultContext conversion(conversion_context());
    const bool several = paths.size() > 1;
    InputContents whole;
    // Every file is loaded, and its certificates known, before any key is
    // derived: one budget and one "answer known" for the whole run.
    std::vector<std::unique_ptr<LoadedInput>> loaded(paths.size());
    std::vector<InputContents> read(paths.size());
    ReadBudget budget;
    budget.work_limit = budget.work_left = work_limit;
    budget.first_usable_only = true;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        loaded[index] = std::make_unique<LoadedInput>();
        if (!load_input(paths[index], -1, *loaded[index], read[index])) {
            for (std::size_t before = 0; before <= index; ++before)
                parts.push_back(
                    {paths[before], read[before].foreign, read[before].repairs, false, read[before].failure});
            whole.failure = read[index].failure;
            return whole;
        }
        note_certificates(*loaded[index], paths[index], budget);
    }
    std::unordered_set<std::string> held;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        InputContents& part = read[index];
        read_loaded(*loaded[index], paths[index], &passphrase, budget, part);
        loaded[index].reset();
        parts.push_back(
            {paths[index], part.foreign, part.repairs, !part.keys.empty() || !part.certificates.empty(), part.failure});
        if (!several) {
            whole = std::move(part);
            if (whole.failure.failed())
                return whole;
            break;
        }
        if (part.failure.failed()) {
            whole.failure = part.failure;
            return whole;
        }
        if (whole.form == InputForm::empty)
            whole.form = part.form;
        add_part(whole, part, paths[index], held);
    }
    match_certificates(whole);
    note_missing_key(whole);
    return whole;
}

std::string key_description(const EVP_PKEY* key)
{
    const char* algorithm = accepted_algorithm(key);
    return format(text::key_format, algorithm != nullptr ? algorithm : EVP_PKEY_get0_type_name(key),
                  EVP_PKEY_get_bits(key));
}

const InputKey* key_to_convert(const InputContents& input)
{
    const auto found = std::find_if(input.keys.begin(), input.keys.end(), [](const InputKey& key) {
        return key.own_certificate >= 0 && traditional_label(key.key.get()) != nullptr;
    });
    return found != input.keys.end() ? &*found : nullptr;
}

std::string certificate_subject(const X509* certificate)
{
    const OpensslTextPtr line(X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0));
    return line ? line.get() : std::string();
}

}  // namespace quorvane

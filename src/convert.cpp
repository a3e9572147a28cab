#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "atomic_file.h"
#include "companion_cli.h"
#include "credential_file.h"
#include "credentials.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "passphrase_input.h"
#include "password.h"
#include "pem_encryption.h"
#include "policy.h"
#include "process_guard.h"

namespace quorvane {
namespace {

// Every text the command writes, in one place.
namespace text {
constexpr char usage[] = "usage: quorvane-convert [--cipher NAME] [--unencrypted] [--passphrase-file FILE]\n"
                         "                        [--new-passphrase-file FILE] [--force] INPUT OUTPUT\n";
constexpr char help[] = "\nRewrites a private key and its certificates (PEM in any key form, DER, or PKCS#12)\n"
                        "as a file Quorvane accepts: the key as a traditional PEM block, its own certificate,\n"
                        "then the rest of the chain.\n\n"
                        "  --cipher NAME               encrypt the key with NAME (default AES-256-CBC); one of\n"
                        "                              %s\n"
                        "  --unencrypted               write the key without encryption\n"
                        "  --passphrase-file FILE      INPUT's passphrase: FILE's first line (\"-\": standard input)\n"
                        "  --new-passphrase-file FILE  the new passphrase: FILE's first line (\"-\": standard input)\n"
                        "  --force                     replace OUTPUT if it exists\n"
                        "  --help                      this text\n"
                        "  --version                   the version\n\n"
                        "Without a passphrase file, passphrases are asked on the terminal; with neither file nor\n"
                        "terminal, the new passphrase is INPUT's own. OUTPUT is written with mode 0600.\n";
constexpr char operands[] = "expected INPUT and OUTPUT";
constexpr char cipher_not_accepted_format[] = "Quorvane does not accept the cipher \"%s\"; use one of: %s";
constexpr char unencrypted_and_cipher[] = "--unencrypted and --cipher exclude each other";
constexpr char unencrypted_and_new_passphrase[] = "--unencrypted takes no new passphrase";
constexpr char output_exists_format[] = "%s exists; give --force to replace it";
constexpr char output_not_replaceable_format[] = "%s is %s; only a file or a symbolic link can be replaced";
constexpr char input_too_large_format[] =
    "cannot read %s: it is larger than %zu MiB, far more than a key and its certificates take";
constexpr char too_many_iterations_format[] =
    "refusing %s: its %s asks for %lld iterations, above the limit of %lld that no program's files reach";
constexpr char mac[] = "MAC";
constexpr char encrypted_contents[] = "encrypted contents";
constexpr char encrypted_key[] = "encrypted key";
constexpr char cipher_unavailable_format[] = "the cipher %s is not available in this OpenSSL; choose another";
constexpr char no_algorithms[] = "OpenSSL's default provider could not be loaded";
constexpr char cannot_read_input_format[] = "cannot read %s: %s";
constexpr char not_credentials_format[] = "%s holds nothing OpenSSL can read as a key (PEM, DER or PKCS#12)";
constexpr char no_key_format[] = "%s holds no private key";
constexpr char passphrase_needed_format[] = "%s needs a passphrase: give --passphrase-file, or run on a terminal";
constexpr char wrong_passphrase_format[] = "cannot open the key in %s: wrong passphrase, or damaged data";
constexpr char wrong_pkcs12_passphrase_format[] = "cannot open %s: wrong passphrase";
constexpr char pkcs12_unreadable_format[] =
    "cannot decrypt the contents of %s: it may need an algorithm this OpenSSL lacks";
constexpr char key_unreadable_format[] = "cannot read the key in %s";
constexpr char bad_encryption_header_format[] = "cannot read the encryption header of the key in %s";
constexpr char input_cipher_unavailable_format[] =
    "the key in %s is encrypted with %s, which this OpenSSL cannot decrypt";
constexpr char key_not_accepted_format[] = "the key in %s is %s; Quorvane accepts only %s keys";
constexpr char no_certificate_format[] = "%s holds no certificate of its key; Quorvane needs one";
constexpr char no_new_passphrase[] =
    "no new passphrase: give --new-passphrase-file, run on a terminal, or give --unencrypted";
constexpr char empty_new_passphrase[] = "an empty passphrase cannot protect the key; give one, or --unencrypted";
constexpr char encoding_failed[] = "cannot encode the key";
constexpr char encryption_failed_format[] = "cannot encrypt the key with %s";
constexpr char cannot_write_format[] = "cannot write %s: %s";
constexpr char not_accepted_format[] = "the converted file was not accepted by Quorvane's check (%s); nothing written";
constexpr char not_same_credentials[] = "the converted file does not read back as the same key and certificate; "
                                        "nothing written";
constexpr char prompt_format[] = "Enter pass phrase for %s:";
constexpr char wrote_format[] = "wrote %s: %s %d-bit key, %s, %zu certificate%s\n";
constexpr char unencrypted[] = "unencrypted";
}  // namespace text

}  // namespace

const Companion convert_companion = {"quorvane-convert", text::usage, convert_usage_error, convert_failed};

namespace {

constexpr char default_cipher[] = "AES-256-CBC";
constexpr char private_key_suffix[] = "PRIVATE KEY";

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Releaser<OSSL_DECODER_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Releaser<PKCS12_free>>;

void free_certificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), Releaser<free_certificates>>;
void free_text(char* text) { OPENSSL_free(text); }
using OpensslTextPtr = std::unique_ptr<char, Releaser<free_text>>;

void report_error(const std::string& line) { quorvane::report_error(convert_companion, line.c_str()); }

template <typename First, typename... Values>
int fail(int status, const char* pattern, First first, Values... values)
{
    report_error(format(pattern, first, values...));
    return status;
}

int fail(int status, const char* line)
{
    report_error(line);
    return status;
}

template <typename Names>
std::string joined(const Names& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

std::string accepted_cipher_names()
{
    std::vector<const char*> names;
    for (const CipherRule& rule : pem_ciphers)
        names.push_back(rule.name);
    return joined(names);
}

// Bytes that may hold key material, wiped when released.
struct WipedBytes {
    std::vector<unsigned char> bytes;

    WipedBytes() = default;
    explicit WipedBytes(std::size_t size) : bytes(size) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// A buffer OpenSSL allocated, wiped and freed with it.
struct OpensslBytes {
    unsigned char* data = nullptr;
    long length = 0;

    OpensslBytes() = default;
    OpensslBytes(const OpensslBytes&) = delete;
    OpensslBytes& operator=(const OpensslBytes&) = delete;
    ~OpensslBytes() { OPENSSL_clear_free(data, static_cast<std::size_t>(length > 0 ? length : 0)); }
};

struct Options {
    const char* cipher = nullptr;
    bool unencrypted = false;
    const char* passphrase_file = nullptr;
    const char* new_passphrase_file = nullptr;
    bool force = false;
    const char* input = nullptr;
    const char* output = nullptr;
};

// Returns keep_going, or the status to end with.
int parse_options(int argc, char** argv, Options& options)
{
    enum : int { cipher, unencrypted, passphrase_file, new_passphrase_file, force };
    const auto take = [&](int option, const char* value) {
        switch (option) {
        case cipher:
            options.cipher = value;
            break;
        case unencrypted:
            options.unencrypted = true;
            break;
        case passphrase_file:
            options.passphrase_file = value;
            break;
        case new_passphrase_file:
            options.new_passphrase_file = value;
            break;
        case force:
            options.force = true;
            break;
        default:
            break;
        }
    };
    const auto help = [](std::FILE* out) {
        static_cast<void>(std::fprintf(out, text::help, accepted_cipher_names().c_str()));
    };
    int first_operand = 0;
    const int status = parse_command_line(argc, argv, convert_companion,
                                          {{"cipher", true, cipher},
                                           {"unencrypted", false, unencrypted},
                                           {"passphrase-file", true, passphrase_file},
                                           {"new-passphrase-file", true, new_passphrase_file},
                                           {"force", false, force}},
                                          take, help, first_operand);
    if (status != keep_going)
        return status;
    if (argc - first_operand != 2)
        return usage_error(convert_companion, text::operands);
    options.input = argv[first_operand];
    options.output = argv[first_operand + 1];
    if (options.unencrypted && options.cipher != nullptr)
        return usage_error(convert_companion, text::unencrypted_and_cipher);
    if (options.unencrypted && options.new_passphrase_file != nullptr)
        return usage_error(convert_companion, text::unencrypted_and_new_passphrase);
    return keep_going;
}

// INPUT's passphrase: read from its file before anything else, or asked on
// the terminal the first time a reader needs it, then kept.
struct InputPassphrase {
    const char* input = nullptr;
    PasswordBuffer phrase;
    bool known = false;          // `phrase` holds it
    bool needed = false;         // a reader asked for it
    bool unavailable = false;    // a reader asked, and there was none to give
    bool out_of_memory = false;  // asking failed for want of memory, inside OpenSSL's call
};

bool obtain(InputPassphrase& source)
{
    source.needed = true;
    if (!source.known) {
        source.known = ask_on_terminal(format(text::prompt_format, source.input).c_str(), source.phrase);
        source.unavailable = !source.known;
    }
    return source.known;
}

// Called from within OpenSSL, through which no exception may pass: a lack
// of memory is noted, and raised again once OpenSSL has returned.
int give_passphrase(char* buffer, int size, int /*writing*/, void* data) noexcept
{
    InputPassphrase& source = *static_cast<InputPassphrase*>(data);
    bool obtained = false;
    try {
        obtained = obtain(source);
    } catch (const std::bad_alloc&) {
        source.out_of_memory = true;
    }
    if (!obtained || size < 0)
        return -1;
    const std::size_t length = std::min(password_length(source.phrase.text), static_cast<std::size_t>(size));
    std::memcpy(buffer, source.phrase.text, length);
    return static_cast<int>(length);
}

struct Credentials {
    PkeyPtr key;
    std::vector<X509Ptr> certificates;
};

// A read that ended the conversion: the line to write.
struct LoadError {
    std::string line;
    [[nodiscard]] bool failed() const { return !line.empty(); }
};

// INPUT is read whole, so it is bounded: a key with its chain takes a few
// KiB, a bundle of every public authority's certificate well under one MiB.
constexpr std::size_t input_limit = std::size_t{4} << 20;

// INPUT, through the tool's own wiped buffer, into a memory BIO that OpenSSL
// wipes when freed (and when it grows).
bool read_whole_file(const char* path, BioPtr& contents, LoadError& error)
{
    auto file = make_credential_file();
    contents.reset(BIO_new(BIO_s_mem()));
    errno = 0;
    if (!open_credential_file(path, *file) || !contents) {
        error.line = format(text::cannot_read_input_format, path, std::strerror(errno != 0 ? errno : ENOMEM));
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
        error.line = format(text::input_too_large_format, path, input_limit >> 20);
        return false;
    }
    if (!stored || read_error != 0) {
        error.line = format(text::cannot_read_input_format, path, std::strerror(stored ? read_error : ENOMEM));
        return false;
    }
    return true;
}

// The most iterations of a key derivation or a MAC this command runs, each
// costing about 0.3 us: producers write 2048 (OpenSSL), 2000 (Windows) or
// 10000 (Java's keytool), and the highest published advice (PBKDF2 with
// SHA-1, 1 300 000) stays well below. A file could ask for billions: minutes
// of work at every try, twice before the passphrase is asked on a terminal
// (the empty ones are tried first), and at every wrong guess. At the limit,
// a try costs about 3 s.
constexpr long long iteration_limit = 10'000'000;

long long iteration_count(const ASN1_INTEGER* count)
{
    if (count == nullptr)
        return 1;  // absent: the default, one
    std::int64_t value = 0;
    return ASN1_INTEGER_get_int64(&value, count) == 1 ? value : LLONG_MAX;
}

// The iterations a password-based encryption's parameters ask for (PBES2
// with PBKDF2, or PKCS#5 v1 and PKCS#12 PBE); 0 when they name none.
long long pbe_iterations(const X509_ALGOR* algorithm)
{
    if (algorithm == nullptr || algorithm->parameter == nullptr)
        return 0;
    long long count = 0;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        auto* pbes2 =
            static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
        if (pbes2 != nullptr && pbes2->keyfunc != nullptr && OBJ_obj2nid(pbes2->keyfunc->algorithm) == NID_id_pbkdf2) {
            auto* pbkdf2 = static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter));
            count = pbkdf2 != nullptr ? iteration_count(pbkdf2->iter) : 0;
            PBKDF2PARAM_free(pbkdf2);
        }
        PBE2PARAM_free(pbes2);
    } else {
        auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
        count = pbe != nullptr ? iteration_count(pbe->iter) : 0;
        PBEPARAM_free(pbe);
    }
    ERR_clear_error();
    return count;
}

// The largest iteration count a file asks for, and of what.
struct Iterations {
    long long count = 0;
    const char* what = nullptr;
};

void note(Iterations& most, long long count, const char* what)
{
    if (count > most.count)
        most = {count, what};
}

void note_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, Iterations& most)
{
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
            note(most, pbe_iterations(algorithm), text::encrypted_key);
        } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
            note_bags(PKCS12_SAFEBAG_get0_safes(bag), most);
        }
    }
}

// What a PKCS#12 file shows before any passphrase: its MAC, its encrypted
// contents, and the keys in its unencrypted contents. What the encrypted
// contents hold comes from whoever knew the passphrase that the MAC proves.
Iterations pkcs12_iterations(const PKCS12* container)
{
    Iterations most;
    if (PKCS12_mac_present(container) == 1) {
        const ASN1_INTEGER* count = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, container);
        note(most, iteration_count(count), text::mac);
    }
    STACK_OF(PKCS7)* contents = PKCS12_unpack_authsafes(container);
    for (int index = 0; index < sk_PKCS7_num(contents); ++index) {
        PKCS7* content = sk_PKCS7_value(contents, index);
        if (PKCS7_type_is_encrypted(content) && content->d.encrypted != nullptr &&
            content->d.encrypted->enc_data != nullptr) {
            note(most, pbe_iterations(content->d.encrypted->enc_data->algorithm), text::encrypted_contents);
        } else if (PKCS7_type_is_data(content)) {
            STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(content);
            note_bags(bags, most);
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
    }
    sk_PKCS7_pop_free(contents, PKCS7_free);
    ERR_clear_error();
    return most;
}

// What an encrypted PKCS#8 key (DER) asks for; nothing for other data.
Iterations pkcs8_iterations(const unsigned char* der, long length)
{
    Iterations most;
    std::unique_ptr<X509_SIG, Releaser<X509_SIG_free>> encrypted(d2i_X509_SIG(nullptr, &der, length));
    if (encrypted) {
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(encrypted.get(), &algorithm, nullptr);
        note(most, pbe_iterations(algorithm), text::encrypted_key);
    }
    ERR_clear_error();
    return most;
}

// False, with the error set, when `found` is over the limit.
bool within_iteration_limit(const Iterations& found, const InputPassphrase& source, LoadError& error)
{
    if (found.count <= iteration_limit)
        return true;
    error.line = format(text::too_many_iterations_format, source.input, found.what, found.count, iteration_limit);
    return false;
}

PkeyPtr decode_key(const unsigned char* der, std::size_t length, InputPassphrase& source)
{
    EVP_PKEY* key = nullptr;
    DecoderCtxPtr decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!decoder || OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), give_passphrase, &source) != 1 ||
        OSSL_DECODER_from_data(decoder.get(), &der, &length) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// The error after a key that would not decode: whether a passphrase was
// missing, wrong, or never the problem.
std::string key_failure(const InputPassphrase& source)
{
    if (source.unavailable)
        return format(text::passphrase_needed_format, source.input);
    return format(source.needed ? text::wrong_passphrase_format : text::key_unreadable_format, source.input);
}

// Decrypts a traditional block ("Proc-Type: 4,ENCRYPTED", "DEK-Info:") with
// any cipher OpenSSL has, as its PEM reader does, or with the fallback
// library for an accepted cipher it lacks. Done here because OpenSSL's
// reader looks the cipher up in a table the library's preparation leaves
// empty.
bool decrypt_traditional(const char* header, const OpensslBytes& body, InputPassphrase& source, WipedBytes& der,
                         LoadError& error)
{
    InputHeaders headers;
    switch (read_input_headers(conversion_context(), header, headers)) {
    case InputHeadersRead::read:
        break;
    case InputHeadersRead::not_readable:
        error.line = format(text::bad_encryption_header_format, source.input);
        return false;
    case InputHeadersRead::cipher_unavailable:
        error.line = format(text::input_cipher_unavailable_format, source.input, headers.cipher_name.c_str());
        return false;
    }
    if (!obtain(source)) {
        error.line = format(text::passphrase_needed_format, source.input);
        return false;
    }
    switch (decrypt_input_block(headers, source.phrase.text, body.data, body.length, der.bytes)) {
    case PemDecryption::decrypted:
        return true;
    case PemDecryption::cipher_unavailable:
        error.line = format(text::input_cipher_unavailable_format, source.input, headers.cipher_name.c_str());
        return false;
    case PemDecryption::failed:
    case PemDecryption::out_of_memory:
        break;
    }
    error.line = format(text::wrong_passphrase_format, source.input);
    return false;
}

bool ends_with(const std::string& text, const char* suffix)
{
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// One PEM block: a certificate is kept in order, the first key block read;
// other blocks are passed over.
void take_pem_block(const std::string& label, const char* header, const OpensslBytes& body, InputPassphrase& source,
                    Credentials& credentials, LoadError& error)
{
    const unsigned char* data = body.data;
    if (is_certificate_label(label) || label == trusted_certificate_label) {
        X509Ptr certificate(label == trusted_certificate_label ? d2i_X509_AUX(nullptr, &data, body.length)
                                                               : d2i_X509(nullptr, &data, body.length));
        if (certificate)
            credentials.certificates.push_back(std::move(certificate));
        return;
    }
    if (credentials.key || !ends_with(label, private_key_suffix))
        return;
    if (has_encryption_headers(header)) {
        WipedBytes der;
        if (decrypt_traditional(header, body, source, der, error)) {
            credentials.key = decode_key(der.bytes.data(), der.bytes.size(), source);
            if (!credentials.key)
                error.line = format(text::wrong_passphrase_format, source.input);
        }
        return;
    }
    if (!within_iteration_limit(pkcs8_iterations(body.data, body.length), source, error))
        return;
    credentials.key = decode_key(body.data, static_cast<std::size_t>(body.length), source);
    if (!credentials.key)
        error.line = key_failure(source);
}

// Returns false when the data holds no PEM block at all.
bool read_pem(const unsigned char* data, long length, InputPassphrase& source, Credentials& credentials,
              LoadError& error)
{
    BioPtr view(BIO_new_mem_buf(data, static_cast<int>(length)));
    bool any_block = false;
    while (view && !error.failed()) {
        char* name = nullptr;
        char* header = nullptr;
        OpensslBytes body;
        const bool read = PEM_read_bio_ex(view.get(), &name, &header, &body.data, &body.length, PEM_FLAG_ONLY_B64) == 1;
        const OpensslTextPtr owned_name(name);
        const OpensslTextPtr owned_header(header);
        if (!read)
            break;
        any_block = true;
        take_pem_block(name, header, body, source, credentials, error);
    }
    ERR_clear_error();
    return any_block;
}

void read_pkcs12(PKCS12* container, InputPassphrase& source, Credentials& credentials, LoadError& error)
{
    if (!within_iteration_limit(pkcs12_iterations(container), source, error))
        return;
    const char* passphrase = nullptr;
    // A passphrase from a file is tried first: each try is a derivation.
    if (source.known && PKCS12_mac_present(container) == 1 &&
        PKCS12_verify_mac(container, source.phrase.text, -1) == 1) {
        passphrase = source.phrase.text;
    } else if (PKCS12_mac_present(container) == 1 && PKCS12_verify_mac(container, nullptr, 0) != 1 &&
               PKCS12_verify_mac(container, "", 0) != 1) {
        if (source.known) {
            error.line = format(text::wrong_pkcs12_passphrase_format, source.input);
            return;
        }
        if (!obtain(source)) {
            error.line = format(text::passphrase_needed_format, source.input);
            return;
        }
        passphrase = source.phrase.text;
        if (PKCS12_verify_mac(container, passphrase, -1) != 1) {
            error.line = format(text::wrong_pkcs12_passphrase_format, source.input);
            return;
        }
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool parsed = PKCS12_parse(container, passphrase, &key, &certificate, &chain) == 1;
    // Owned at once: the vector's growth may throw.
    credentials.key.reset(key);
    X509Ptr own(certificate);
    const CertificateStackPtr rest(chain);
    if (!parsed) {
        error.line = format(text::pkcs12_unreadable_format, source.input);
        return;
    }
    if (own)
        credentials.certificates.push_back(std::move(own));
    while (X509Ptr next{sk_X509_shift(rest.get())})
        credentials.certificates.push_back(std::move(next));
}

// INPUT as PEM blocks; or, when it holds none, as PKCS#12 or a DER key.
void load_input(InputPassphrase& source, Credentials& credentials, LoadError& error)
{
    BioPtr contents;
    if (!read_whole_file(source.input, contents, error))
        return;
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(contents.get(), &bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    if (read_pem(data, length, source, credentials, error))
        return;
    const unsigned char* cursor = data;
    Pkcs12Ptr container(d2i_PKCS12(nullptr, &cursor, length));
    if (container) {
        read_pkcs12(container.get(), source, credentials, error);
    } else if (length > 0) {
        if (!within_iteration_limit(pkcs8_iterations(data, length), source, error))
            return;
        credentials.key = decode_key(data, static_cast<std::size_t>(length), source);
        if (!credentials.key)
            error.line = source.needed ? key_failure(source) : format(text::not_credentials_format, source.input);
    } else {
        error.line = format(text::not_credentials_format, source.input);
    }
    ERR_clear_error();
}

// The key's algorithm, as named in the accepted table; null for any other.
const char* accepted_algorithm(EVP_PKEY* key)
{
    const char* const* found =
        find_entry(accepted_key_algorithms, [&](const char* name) { return EVP_PKEY_is_a(key, name) == 1; });
    return found != nullptr ? *found : nullptr;
}

const KeyLabel* traditional_label(EVP_PKEY* key)
{
    const int type = EVP_PKEY_get_base_id(key);
    return find_entry(key_labels, [&](const KeyLabel& entry) {
        return entry.form == KeyBlockForm::traditional && entry.pkey_type == type;
    });
}

// Moves the key's own certificate to the front, the others keeping their
// order; false when there is none.
bool own_certificate_first(Credentials& credentials)
{
    auto own = std::find_if(credentials.certificates.begin(), credentials.certificates.end(), [&](const X509Ptr& x509) {
        EVP_PKEY* public_key = X509_get0_pubkey(x509.get());
        return public_key != nullptr && EVP_PKEY_eq(public_key, credentials.key.get()) == 1;
    });
    ERR_clear_error();
    if (own == credentials.certificates.end())
        return false;
    std::rotate(credentials.certificates.begin(), own, own + 1);
    return true;
}

// The key block as OpenSSL's traditional writer makes it, for the accepted
// names only (pem_encryption.h says how).
bool write_key_block(EVP_PKEY* key, const KeyLabel& label, const CipherRule* rule, const PasswordBuffer& phrase,
                     BIO* out, std::string& error)
{
    OpensslBytes der;
    der.length = i2d_PrivateKey(key, &der.data);
    if (der.length <= 0) {
        error = text::encoding_failed;
        return false;
    }
    if (rule == nullptr) {
        const bool written = PEM_write_bio(out, label.label, "", der.data, der.length) > 0;
        if (!written)
            error = text::encoding_failed;
        return written;
    }
    if (!write_encrypted_block(conversion_context(), out, label.label, *rule, phrase.text, der.data, der.length)) {
        error = format(text::encryption_failed_format, rule->name);
        return false;
    }
    return true;
}

// The file's whole text, held in a memory BIO that OpenSSL wipes when freed.
BioPtr compose_output(const Credentials& credentials, const KeyLabel& label, const CipherRule* rule,
                      const PasswordBuffer& phrase, std::string& error)
{
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || !write_key_block(credentials.key.get(), label, rule, phrase, out.get(), error))
        return nullptr;
    for (const X509Ptr& certificate : credentials.certificates) {
        if (PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
            error = text::encoding_failed;
            return nullptr;
        }
    }
    return out;
}

bool never_a_phrase(PasswordBuffer& /*phrase*/) { return false; }

// Runs the tool's own check on the file written, with the tool's library
// preparation, and holds the result to the same key and first certificate.
bool accepted_by_check(const char* path, const PasswordBuffer& phrase, const Credentials& credentials,
                       std::string& error)
{
    PasswordBuffer passphrase;
    std::memcpy(passphrase.text, phrase.text, sizeof passphrase.text);
    CheckReport report;
    {
        DefaultContext tool_preparation(nullptr);
        report = check_credentials(path, passphrase, never_a_phrase);
    }
    if (!report.accepted()) {
        const FailureLines lines = failure_lines(report);
        error = format(text::not_accepted_format, lines.count > 0 ? lines.lines[0] : "");
        return false;
    }
    const bool same = EVP_PKEY_eq(report.private_key.get(), credentials.key.get()) == 1 &&
                      X509_cmp(report.x509.get(), credentials.certificates.front().get()) == 0;
    ERR_clear_error();
    if (!same)
        error = text::not_same_credentials;
    return same;
}

// Writes the file beside OUTPUT, checks it, then puts it in place: OUTPUT
// is either left as it was or replaced whole, and without `replace` nothing
// that appeared there meanwhile is replaced.
bool write_safely(const char* output, bool replace, BIO* text_out, const PasswordBuffer& phrase,
                  const Credentials& credentials, std::string& error)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(text_out, &data);
    AtomicFile file;
    errno = 0;
    if (!open_atomic_file(output, file) || !write_and_close(file, data, static_cast<std::size_t>(length))) {
        error = format(text::cannot_write_format, output, std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    if (!accepted_by_check(file.temporary.c_str(), phrase, credentials, error))
        return false;
    const CommitResult result = commit_atomic_file(file, replace);
    switch (result.end) {
    case CommitEnd::committed:
        return true;
    case CommitEnd::target_exists:
        error = format(text::output_exists_format, output);
        break;
    case CommitEnd::target_not_replaceable:
        error = format(text::output_not_replaceable_format, output, kind_name(result.found));
        break;
    case CommitEnd::failed:
        error = format(text::cannot_write_format, output, std::strerror(errno != 0 ? errno : EIO));
        break;
    }
    return false;
}

// Reads a passphrase file, warning when its line ended in CR; false once
// the reason has been written.
bool take_passphrase_file(const char* path, PasswordBuffer& phrase)
{
    std::string error;
    bool carriage_return = false;
    if (!read_passphrase_file(path, phrase, error, &carriage_return)) {
        report_error(error);
        return false;
    }
    if (carriage_return)
        report_error(carriage_return_warning(path));
    return true;
}

int convert(const Options& options)
{
    const CipherRule* rule = options.unencrypted ? nullptr : find_pem_cipher(options.cipher);
    if (conversion_context() == nullptr)
        return fail(convert_failed, text::no_algorithms);
    DefaultContext conversion(conversion_context());
    if (rule != nullptr && !can_encrypt_with(conversion_context(), *rule))
        return fail(convert_failed, text::cipher_unavailable_format, rule->name);

    InputPassphrase source;
    source.input = options.input;
    if (options.passphrase_file != nullptr) {
        if (!take_passphrase_file(options.passphrase_file, source.phrase))
            return convert_usage_error;
        source.known = true;
    }
    // The new passphrase: from its file, read before anything else; else
    // asked twice on the terminal once INPUT is read; else, with neither
    // file nor terminal, INPUT's own when that came from a file.
    const bool new_from_file = rule != nullptr && options.new_passphrase_file != nullptr;
    PasswordBuffer new_phrase;
    if (new_from_file) {
        if (!take_passphrase_file(options.new_passphrase_file, new_phrase))
            return convert_usage_error;
        if (password_length(new_phrase.text) == 0)
            return fail(convert_failed, text::empty_new_passphrase);
    }

    Credentials credentials;
    LoadError load_error;
    load_input(source, credentials, load_error);
    if (source.out_of_memory)
        throw std::bad_alloc();
    // INPUT's passphrase is needed no more (unless it is to be the new one),
    // nor are what the reading left in the vector registers: both go before
    // the new passphrase is asked, which may wait on the terminal for long.
    const bool new_on_terminal = rule != nullptr && !new_from_file && terminal_available();
    const bool new_is_inputs = rule != nullptr && !new_from_file && !new_on_terminal && source.known;
    if (new_is_inputs)
        std::memcpy(new_phrase.text, source.phrase.text, sizeof new_phrase.text);
    source.phrase.wipe();
    clear_vector_registers();

    if (load_error.failed())
        return fail(convert_failed, load_error.line.c_str());
    if (!credentials.key)
        return fail(convert_failed, text::no_key_format, options.input);
    const char* algorithm = accepted_algorithm(credentials.key.get());
    const KeyLabel* label = algorithm != nullptr ? traditional_label(credentials.key.get()) : nullptr;
    if (label == nullptr)
        return fail(convert_failed, text::key_not_accepted_format, options.input,
                    EVP_PKEY_get0_type_name(credentials.key.get()), joined(accepted_key_algorithms).c_str());
    if (!own_certificate_first(credentials))
        return fail(convert_failed, text::no_certificate_format, options.input);

    if (rule != nullptr && !new_from_file) {
        std::string error;
        if (new_on_terminal && !ask_new_on_terminal(new_phrase, error))
            return fail(convert_failed, error.c_str());
        if (!new_on_terminal && !new_is_inputs)
            return fail(convert_failed, text::no_new_passphrase);
        if (password_length(new_phrase.text) == 0)
            return fail(convert_failed, text::empty_new_passphrase);
    }

    std::string error;
    BioPtr text_out = compose_output(credentials, *label, rule, new_phrase, error);
    if (!text_out || !write_safely(options.output, options.force, text_out.get(), new_phrase, credentials, error))
        return fail(convert_failed, error.c_str());
    const std::size_t count = credentials.certificates.size();
    static_cast<void>(std::printf(text::wrote_format, options.output, algorithm,
                                  EVP_PKEY_get_bits(credentials.key.get()),
                                  rule != nullptr ? rule->name : text::unencrypted, count, count == 1 ? "" : "s"));
    return convert_succeeded;
}

}  // namespace

int run_convert(int argc, char** argv)
{
    Options options;
    const int status = parse_options(argc, argv, options);
    if (status != keep_going)
        return status;
    if (!options.unencrypted) {
        if (options.cipher == nullptr)
            options.cipher = default_cipher;
        if (find_pem_cipher(options.cipher) == nullptr)
            return fail(convert_usage_error, text::cipher_not_accepted_format, options.cipher,
                        accepted_cipher_names().c_str());
    }
    const PathKind existing = path_kind(options.output);
    if (existing != PathKind::absent && !replaceable(existing))
        return fail(convert_failed, text::output_not_replaceable_format, options.output, kind_name(existing));
    if (!options.force && existing != PathKind::absent)
        return fail(convert_failed, text::output_exists_format, options.output);
    initialise_library();
    const int result = convert(options);
    ERR_clear_error();
    return result;
}

}  // namespace quorvane

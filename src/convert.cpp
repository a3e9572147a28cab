#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "companion_cli.h"
#include "credentials.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "passphrase_input.h"
#include "password.h"
#include "pem_encryption.h"
#include "policy.h"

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
    bool known = false;        // `phrase` holds it
    bool needed = false;       // a reader asked for it
    bool unavailable = false;  // a reader asked, and there was none to give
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

int give_passphrase(char* buffer, int size, int /*writing*/, void* data)
{
    InputPassphrase& source = *static_cast<InputPassphrase*>(data);
    if (!obtain(source) || size < 0)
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

bool read_whole_file(const char* path, BioPtr& contents, LoadError& error)
{
    FilePtr file(std::fopen(path, "rb"));
    contents.reset(BIO_new(BIO_s_mem()));
    if (!file || !contents) {
        error.line = format(text::cannot_read_input_format, path, std::strerror(errno));
        return false;
    }
    unsigned char chunk[4096];
    std::size_t got = 0;
    bool stored = true;
    while (stored && (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        stored = BIO_write(contents.get(), chunk, static_cast<int>(got)) == static_cast<int>(got);
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (!stored || std::ferror(file.get()) != 0) {
        error.line = format(text::cannot_read_input_format, path, std::strerror(stored ? EIO : ENOMEM));
        return false;
    }
    return true;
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
        const std::string label = read ? name : "";
        OPENSSL_free(name);
        if (read) {
            any_block = true;
            take_pem_block(label, header, body, source, credentials, error);
        }
        OPENSSL_free(header);
        if (!read)
            break;
    }
    ERR_clear_error();
    return any_block;
}

void read_pkcs12(PKCS12* container, InputPassphrase& source, Credentials& credentials, LoadError& error)
{
    const char* passphrase = nullptr;
    if (PKCS12_mac_present(container) == 1 && PKCS12_verify_mac(container, nullptr, 0) != 1 &&
        PKCS12_verify_mac(container, "", 0) != 1) {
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
    if (PKCS12_parse(container, passphrase, &key, &certificate, &chain) != 1) {
        error.line = format(text::pkcs12_unreadable_format, source.input);
        return;
    }
    credentials.key.reset(key);
    if (certificate != nullptr)
        credentials.certificates.emplace_back(certificate);
    for (X509* next = nullptr; (next = sk_X509_shift(chain)) != nullptr;)
        credentials.certificates.emplace_back(next);
    sk_X509_free(chain);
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

bool path_exists(const char* path)
{
#ifdef _WIN32
    struct _stat status;
    return _stat(path, &status) == 0;
#else
    struct stat status;
    return lstat(path, &status) == 0;
#endif
}

// The temporary file's path, kept where the signal handler can read it.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_end(int signal_number)
{
    if (pending != 0) {
#ifdef _WIN32
        static_cast<void>(_unlink(pending_path));
#else
        static_cast<void>(unlink(pending_path));
#endif
    }
    _exit(128 + signal_number);
}

#ifdef _WIN32
constexpr int window_signals[] = {SIGINT, SIGTERM};
#else
constexpr int window_signals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

// While the temporary file exists, an interrupt removes it before the
// process ends; signals are held while it is made and while it is renamed,
// so that the handler never sees a half-set name.
struct SignalWindow {
#ifdef _WIN32
    void (*previous[std::size(window_signals)])(int) = {};

    SignalWindow()
    {
        for (std::size_t index = 0; index < std::size(window_signals); ++index)
            previous[index] = std::signal(window_signals[index], remove_pending_and_end);
    }
    ~SignalWindow()
    {
        pending = 0;
        for (std::size_t index = 0; index < std::size(window_signals); ++index)
            static_cast<void>(std::signal(window_signals[index], previous[index]));
    }
    void hold() {}
    void release() {}
#else
    struct sigaction previous[std::size(window_signals)] = {};
    sigset_t held{};

    SignalWindow()
    {
        sigemptyset(&held);
        for (int number : window_signals)
            sigaddset(&held, number);
        struct sigaction handler = {};
        handler.sa_handler = remove_pending_and_end;
        handler.sa_mask = held;
        for (std::size_t index = 0; index < std::size(window_signals); ++index)
            sigaction(window_signals[index], &handler, &previous[index]);
    }
    ~SignalWindow()
    {
        hold();
        pending = 0;
        for (std::size_t index = 0; index < std::size(window_signals); ++index)
            sigaction(window_signals[index], &previous[index], nullptr);
        release();
    }
    void hold() { sigprocmask(SIG_BLOCK, &held, nullptr); }
    void release() { sigprocmask(SIG_UNBLOCK, &held, nullptr); }
#endif
    SignalWindow(const SignalWindow&) = delete;
    SignalWindow& operator=(const SignalWindow&) = delete;
};

// The folder part of `path`, with its separator: "./" when it has none.
std::string folder_of(const std::string& path)
{
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Creates the temporary file, mode 0600, beside `output`; -1 on failure.
int create_temporary(const std::string& output)
{
    std::string name = folder_of(output) + ".quorvane-convert-XXXXXX";
    if (name.size() >= sizeof pending_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
#ifdef _WIN32
    if (_mktemp_s(name.data(), name.size() + 1) != 0)
        return -1;
    const int descriptor = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int descriptor = mkstemp(name.data());
    if (descriptor >= 0 && fchmod(descriptor, S_IRUSR | S_IWUSR) != 0) {
        const int saved = errno;
        static_cast<void>(close(descriptor));
        static_cast<void>(unlink(name.c_str()));
        errno = saved;
        return -1;
    }
#endif
    if (descriptor >= 0) {
        std::memcpy(pending_path, name.c_str(), name.size() + 1);
        pending = 1;
    }
    return descriptor;
}

bool write_and_close(int descriptor, const char* data, std::size_t length)
{
    bool written = true;
    while (written && length > 0) {
#ifdef _WIN32
        const int chunk = _write(descriptor, data, static_cast<unsigned>(std::min<std::size_t>(length, 1 << 30)));
#else
        const ssize_t chunk = write(descriptor, data, length);
        if (chunk < 0 && errno == EINTR)
            continue;
#endif
        written = chunk > 0;
        if (written) {
            data += chunk;
            length -= static_cast<std::size_t>(chunk);
        }
    }
#ifdef _WIN32
    written = written && _commit(descriptor) == 0;
    const int saved = errno;
    written = _close(descriptor) == 0 && written;
#else
    written = written && fsync(descriptor) == 0;
    const int saved = errno;
    written = close(descriptor) == 0 && written;
#endif
    if (errno == 0)
        errno = saved;
    return written;
}

void remove_pending()
{
#ifdef _WIN32
    static_cast<void>(_unlink(pending_path));
#else
    static_cast<void>(unlink(pending_path));
#endif
    pending = 0;
}

bool rename_pending(const char* output)
{
#ifdef _WIN32
    const bool renamed = MoveFileExA(pending_path, output, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!renamed)
        errno = EACCES;
#else
    const bool renamed = std::rename(pending_path, output) == 0;
#endif
    if (renamed) {
        pending = 0;
#ifndef _WIN32
        // The new name itself lasts only once the folder is on disc.
        const int folder = open(folder_of(output).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            static_cast<void>(fsync(folder));
            static_cast<void>(close(folder));
        }
#endif
    }
    return renamed;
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

// Writes the file beside OUTPUT, checks it, then renames it into place:
// OUTPUT is either left as it was or replaced whole.
bool write_safely(const char* output, BIO* text_out, const PasswordBuffer& phrase, const Credentials& credentials,
                  std::string& error)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(text_out, &data);
    SignalWindow window;
    window.hold();
    const int descriptor = create_temporary(output);
    window.release();
    if (descriptor < 0) {
        error = format(text::cannot_write_format, output, std::strerror(errno));
        return false;
    }
    errno = 0;
    bool done = write_and_close(descriptor, data, static_cast<std::size_t>(length));
    if (!done)
        error = format(text::cannot_write_format, output, std::strerror(errno != 0 ? errno : EIO));
    done = done && accepted_by_check(pending_path, phrase, credentials, error);
    window.hold();
    if (done && !rename_pending(output)) {
        error = format(text::cannot_write_format, output, std::strerror(errno));
        done = false;
    }
    if (!done)
        remove_pending();
    window.release();
    return done;
}

// The new passphrase: from its file, else asked twice on the terminal, else
// INPUT's own when that came from a file.
int take_new_passphrase(const Options& options, const InputPassphrase& source, PasswordBuffer& phrase)
{
    std::string error;
    if (options.new_passphrase_file != nullptr) {
        if (!read_passphrase_file(options.new_passphrase_file, phrase, error))
            return fail(convert_usage_error, error.c_str());
    } else if (terminal_available()) {
        if (!ask_new_on_terminal(phrase, error))
            return fail(convert_failed, error.c_str());
    } else if (source.known) {
        std::memcpy(phrase.text, source.phrase.text, sizeof phrase.text);
    } else {
        return fail(convert_failed, text::no_new_passphrase);
    }
    if (password_length(phrase.text) == 0)
        return fail(convert_failed, text::empty_new_passphrase);
    return keep_going;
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
        std::string error;
        if (!read_passphrase_file(options.passphrase_file, source.phrase, error))
            return fail(convert_usage_error, error.c_str());
        source.known = true;
    }
    PasswordBuffer new_phrase;
    if (rule != nullptr && options.new_passphrase_file != nullptr) {
        const int status = take_new_passphrase(options, source, new_phrase);
        if (status != keep_going)
            return status;
    }

    Credentials credentials;
    LoadError load_error;
    load_input(source, credentials, load_error);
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

    if (rule != nullptr && options.new_passphrase_file == nullptr) {
        const int status = take_new_passphrase(options, source, new_phrase);
        if (status != keep_going)
            return status;
    }
    source.phrase.wipe();

    std::string error;
    BioPtr text_out = compose_output(credentials, *label, rule, new_phrase, error);
    if (!text_out || !write_safely(options.output, text_out.get(), new_phrase, credentials, error))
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
    if (!options.force && path_exists(options.output))
        return fail(convert_failed, text::output_exists_format, options.output);
    initialise_library();
    const int result = convert(options);
    ERR_clear_error();
    return result;
}

}  // namespace quorvane

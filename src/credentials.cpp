#include "credentials.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "console_prompt.h"
#include "credential_file.h"
#include "fallback_cipher.h"
#include "messages.h"
#include "pem_scanner.h"
#include "policy.h"
#include "provider_algorithms.h"

namespace quorvane {
namespace {

// What OpenSSL needs for the checks, made once and kept until the process
// ends. The default library context holds only the "null" provider, so that
// the key and certificate decoding take OpenSSL's direct DER decoders rather
// than its provider-based decoder chain; MD5 and the ciphers come from a
// context of the tool's own.
struct CheckLibrary {
    OSSL_PROVIDER* null_provider = nullptr;
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    bool legacy_tried = false;
    ProviderDigest md5;
    bool md5_found = false;
};

CheckLibrary& check_library()
{
    static CheckLibrary library;
    return library;
}

// OpenSSL's allocations, each wiped when it is freed or moved: the library
// makes copies of key material while it decodes (ASN.1 strings, DER
// buffers) and frees them without wiping, and none of it may outlive the
// check in the process's memory.
std::size_t usable_size(void* memory)
{
#ifdef _WIN32
    return _msize(memory);
#else
    return malloc_usable_size(memory);
#endif
}

// As OpenSSL's own functions do, nothing is allocated for a size of zero:
// the library relies on it.
void* allocate(std::size_t size, const char* /*file*/, int /*line*/) { return size != 0 ? std::malloc(size) : nullptr; }

void release(void* memory, const char* /*file*/, int /*line*/)
{
    if (memory != nullptr)
        OPENSSL_cleanse(memory, usable_size(memory));
    std::free(memory);
}

void* reallocate(void* memory, std::size_t size, const char* file, int line)
{
    if (size == 0) {
        release(memory, file, line);
        return nullptr;
    }
    void* moved = allocate(size, file, line);
    if (moved != nullptr && memory != nullptr) {
        std::memcpy(moved, memory, std::min(size, usable_size(memory)));
        release(memory, file, line);
    }
    return moved;
}

unsigned char* block_bytes(const PemBlock& block) { return reinterpret_cast<unsigned char*>(block.data->data); }

struct Protection {
    const CipherRule* cipher = nullptr;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
};

// The RFC 1421 headers as the 0.9.8 reader took them: "Proc-Type: 4,ENCRYPTED",
// then "DEK-Info: " and a cipher name of upper-case letters, digits and '-',
// one separator, and the IV in hex. RC4 has no IV, and its salt is zero.
// Returns `taken` for a block without headers and for one they protect.
Finding parse_protection(const std::string& header_text, Protection& protection, std::string& cipher_name)
{
    const char* header = header_text.c_str();
    if (*header == '\0' || *header == '\n')
        return Finding::taken;
    static constexpr char proc_type[] = "Proc-Type: 4,ENCRYPTED";
    static constexpr char dek_info[] = "DEK-Info: ";
    if (std::strncmp(header, proc_type, sizeof proc_type - 1) != 0)
        return Finding::headers_not_accepted;
    const char* line = std::strchr(header, '\n');
    if (line == nullptr || std::strncmp(line + 1, dek_info, sizeof dek_info - 1) != 0)
        return Finding::headers_not_accepted;
    const char* name = line + sizeof dek_info;
    const std::size_t name_length = std::strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
    cipher_name.assign(name, std::strcspn(name, ",\n"));
    protection.cipher = find_pem_cipher(std::string_view(name, name_length));
    if (protection.cipher == nullptr)
        return Finding::cipher_not_accepted;
    const char* iv_hex = name + name_length;
    if (*iv_hex != '\0')
        ++iv_hex;
    for (int digit = 0; digit < protection.cipher->iv_length * 2; ++digit) {
        const int nibble = OPENSSL_hexchar2int(static_cast<unsigned char>(iv_hex[digit]));
        if (nibble < 0)
            return Finding::headers_not_accepted;
        protection.iv[digit / 2] |= static_cast<unsigned char>(digit % 2 == 0 ? nibble << 4 : nibble);
    }
    return Finding::taken;
}

// The legacy provider is loaded only for a block that needs one of its
// ciphers, from the directory the library was built with, never from where
// OPENSSL_MODULES points. Once loaded it stays for the rest of the process.
bool make_legacy_provider_available()
{
    CheckLibrary& library = check_library();
    if (!library.legacy_tried) {
        library.legacy_tried = true;
        OSSL_PROVIDER_set_default_search_path(library.context, built_in_modules_directory().c_str());
        library.legacy = OSSL_PROVIDER_try_load(library.context, "legacy", 1);
    }
    return library.legacy != nullptr;
}

bool find_cipher(const CipherRule& rule, ProviderCipher& cipher)
{
    if (rule.in_legacy_provider && !make_legacy_provider_available())
        return false;
    CheckLibrary& library = check_library();
    return find_provider_cipher(rule.in_legacy_provider ? library.legacy : library.default_provider, rule.name, cipher);
}

// PEM's key derivation (EVP_BytesToKey with MD5 and one round): digests of
// the previous digest, the password and the salt, which is the IV's first
// eight bytes, until the key is long enough.
bool derive_pem_key(const char* password, const Protection& protection, unsigned char* key)
{
    const CheckLibrary& library = check_library();
    if (!library.md5_found)
        return false;
    const auto key_length = static_cast<std::size_t>(protection.cipher->key_length);
    unsigned char previous[EVP_MAX_MD_SIZE];
    std::size_t previous_length = 0;
    bool derived = true;
    for (std::size_t filled = 0; derived && filled < key_length;) {
        const DigestPart parts[] = {
            {previous, previous_length},
            {password, password_length(password)},
            {protection.iv, PKCS5_SALT_LEN},
        };
        derived = provider_digest(library.md5, parts, std::size(parts), previous, sizeof previous, previous_length);
        const std::size_t used = std::min(key_length - filled, previous_length);
        std::memcpy(key + filled, previous, used);
        filled += used;
    }
    OPENSSL_cleanse(previous, sizeof previous);
    return derived;
}

// Decrypts the block in place, as PEM_do_header would. An empty password
// counts as none, and the password is the first bytes of `password` up to
// the libraries' buffer size.
Finding decrypt_block(const Protection& protection, const char* password, PemBlock& block)
{
    if (*password == '\0')
        return Finding::empty_passphrase;
    unsigned char key[EVP_MAX_KEY_LENGTH];
    if (!derive_pem_key(password, protection, key)) {
        OPENSSL_cleanse(key, sizeof key);
        return Finding::out_of_memory;
    }
    Finding finding = Finding::decryption_failed;
    const CipherRule& rule = *protection.cipher;
    if (ProviderCipher cipher; find_cipher(rule, cipher)) {
        const auto iv_length = static_cast<std::size_t>(rule.iv_length);
        if (provider_decrypt(cipher, key, static_cast<std::size_t>(rule.key_length), protection.iv, iv_length,
                             std::max<std::size_t>(iv_length, 1), block_bytes(block), block.length))
            finding = Finding::taken;
    } else {
        switch (fallback_decrypt(protection.cipher->fallback, key, protection.iv, block_bytes(block), block.length)) {
        case FallbackResult::decrypted:
            finding = Finding::taken;
            break;
        case FallbackResult::unavailable:
            finding = Finding::cipher_unavailable;
            break;
        case FallbackResult::failed:
            break;
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    return finding;
}

bool is_accepted_algorithm(const EVP_PKEY* key)
{
    return find_entry(accepted_key_algorithms, [&](const char* name) { return EVP_PKEY_is_a(key, name) == 1; }) !=
           nullptr;
}

PkeyPtr decode_private_key(const KeyLabel& label, const PemBlock& block, ReadReport& report)
{
    const unsigned char* der = block_bytes(block);
    PkeyPtr key;
    if (label.form == KeyBlockForm::traditional) {
        key.reset(d2i_PrivateKey(label.pkey_type, nullptr, &der, block.length));
    } else {
        Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, block.length));
        if (info)
            key.reset(EVP_PKCS82PKEY(info.get()));
    }
    if (!key) {
        report.finding = Finding::not_decodable;
    } else if (!is_accepted_algorithm(key.get())) {
        report.finding = Finding::algorithm_not_accepted;
        key.reset();
    } else {
        report.finding = Finding::taken;
    }
    return key;
}

Finding finding_of(ScanEnd end)
{
    switch (end) {
    case ScanEnd::taken:
        return Finding::taken;
    case ScanEnd::input_ended:
        return Finding::no_suitable_block;
    case ScanEnd::refused_block:
        return Finding::refused_block;
    case ScanEnd::header_too_long:
        return Finding::header_too_long;
    case ScanEnd::out_of_memory:
        break;
    }
    return Finding::out_of_memory;
}

// Finds the first block `suits` and records it in `report`; false when the
// read ends there.
bool find_deciding_block(const char* certfile, const LabelFilter& suits, PemBlock& block, ReadReport& report)
{
    auto file = make_credential_file();
    if (!open_credential_file(certfile, *file)) {
        report.finding = Finding::cannot_open;
        return false;
    }
    const ScanEnd end = read_first_suitable_block(*file, suits, block);
    file.reset();
    report.finding = finding_of(end);
    if (end != ScanEnd::input_ended) {
        report.block_line = block.line;
        report.label = block.label;
    }
    return end == ScanEnd::taken;
}

PkeyPtr read_key_block(const char* certfile, const char* passphrase, ReadReport& report)
{
    const KeyLabel* label = nullptr;
    PemBlock block;
    const auto suits = [&](const std::string& name) { return (label = find_key_label(name)) != nullptr; };
    if (!find_deciding_block(certfile, suits, block, report))
        return nullptr;
    if (label->form == KeyBlockForm::pkcs8_encrypted) {
        report.finding = Finding::encrypted_pkcs8;
        return nullptr;
    }
    Protection protection;
    report.finding = parse_protection(block.header, protection, report.cipher);
    if (report.finding != Finding::taken)
        return nullptr;
    if (protection.cipher != nullptr) {
        if (label->form != KeyBlockForm::traditional) {
            report.finding = Finding::pkcs8_with_headers;
            return nullptr;
        }
        report.finding = decrypt_block(protection, passphrase, block);
        if (report.finding != Finding::taken)
            return nullptr;
    }
    return decode_private_key(*label, block, report);
}

X509Ptr read_certificate_block(const char* certfile, PhraseSource phrase_source, ReadReport& report)
{
    PemBlock block;
    const auto suits = [](const std::string& name) { return is_certificate_label(name); };
    if (!find_deciding_block(certfile, suits, block, report))
        return nullptr;
    Protection protection;
    report.finding = parse_protection(block.header, protection, report.cipher);
    if (report.finding != Finding::taken)
        return nullptr;
    if (protection.cipher != nullptr) {
        PasswordBuffer phrase;
        if (!phrase_source(phrase)) {
            report.finding = Finding::no_phrase_typed;
            return nullptr;
        }
        report.finding = decrypt_block(protection, phrase.text, block);
        if (report.finding != Finding::taken)
            return nullptr;
    }
    const unsigned char* der = block_bytes(block);
    X509Ptr certificate(d2i_X509(nullptr, &der, block.length));
    if (!certificate)
        report.finding = Finding::not_decodable;
    return certificate;
}

// The lines of one read that failed: the open failure, then its own.
void add_read_lines(const ReadReport& report, const char* read_line, FailureLines& lines)
{
    if (report.finding == Finding::cannot_open)
        lines.add(message::cannot_open_file);
    lines.add(read_line);
}

// One read with a fresh report; running out of memory anywhere in it ends
// it as a failed read, and the library's error queue is left empty.
template <typename Read>
auto read_reporting(ReadReport& report, Read read) -> decltype(read())
{
    report = ReadReport{};
    decltype(read()) object;
    try {
        object = read();
    } catch (const std::bad_alloc&) {
        report.finding = Finding::out_of_memory;
        object.reset();
    }
    ERR_clear_error();
    return object;
}

}  // namespace

void initialise_library()
{
    CheckLibrary& library = check_library();
    if (library.context != nullptr)
        return;
    // Refused, harmlessly, once OpenSSL has allocated anything in this process.
    CRYPTO_set_mem_functions(allocate, reallocate, release);
    // No configuration file, no error texts (never printed), no algorithm
    // tables, and nothing torn down at exit: what is made here lives until
    // the process ends.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                        nullptr);
    library.null_provider = OSSL_PROVIDER_load(nullptr, "null");
    library.context = OSSL_LIB_CTX_new();
    if (library.context != nullptr)
        library.default_provider = OSSL_PROVIDER_load(library.context, "default");
    library.md5_found = find_provider_digest(library.default_provider, "MD5", library.md5);
}

std::string built_in_modules_directory()
{
    // "MODULESDIR: \"/usr/lib/...\"", as the library reports it.
    const char* text = OpenSSL_version(OPENSSL_MODULES_DIR);
    const char* first = std::strchr(text, '"');
    const char* last = std::strrchr(text, '"');
    return first != nullptr && last > first ? std::string(first + 1, last) : std::string();
}

bool legacy_provider_loaded() { return check_library().legacy != nullptr; }

bool prompt_on_console(PasswordBuffer& phrase)
{
    // The 0.9.8 console prompt: it asks again, with a line on standard error,
    // while the phrase typed is shorter than four characters. No console and
    // nothing to read ends it with no phrase.
    for (;;) {
        if (!read_console_phrase(pem_passphrase_prompt, phrase.text, password_capacity))
            return false;
        if (std::strlen(phrase.text) >= prompted_passphrase_min_length)
            return true;
        message::write(message::phrase_too_short_format, prompted_passphrase_min_length);
    }
}

PkeyPtr read_private_key(const char* certfile, const char* passphrase, ReadReport& report)
{
    return read_reporting(report, [&] { return read_key_block(certfile, passphrase, report); });
}

X509Ptr read_certificate(const char* certfile, PhraseSource phrase_source, ReadReport& report)
{
    return read_reporting(report, [&] { return read_certificate_block(certfile, phrase_source, report); });
}

CheckReport check_credentials(const char* certfile, PasswordBuffer& passphrase, PhraseSource phrase_source)
{
    CheckReport report;
    report.private_key = read_private_key(certfile, passphrase.text, report.key);
    passphrase.wipe();
    if (report.private_key) {
        report.certificate_read = true;
        report.x509 = read_certificate(certfile, phrase_source, report.certificate);
    }
    return report;
}

FailureLines failure_lines(const CheckReport& report)
{
    FailureLines lines;
    if (!report.private_key) {
        add_read_lines(report.key, message::no_key_in_file, lines);
        lines.add(message::key_not_loaded);
    } else if (!report.x509) {
        add_read_lines(report.certificate, message::no_certificate_in_file, lines);
        lines.add(message::certificate_not_loaded);
    }
    return lines;
}

void write_lines(const FailureLines& lines)
{
    for (const char* line : lines)
        message::write_line(line);
}

PkeyPtr load_private_key(const char* certfile, const char* passphrase)
{
    ReadReport report;
    PkeyPtr key = read_private_key(certfile, passphrase, report);
    if (!key) {
        FailureLines lines;
        add_read_lines(report, message::no_key_in_file, lines);
        write_lines(lines);
    }
    return key;
}

X509Ptr load_certificate(const char* certfile)
{
    ReadReport report;
    X509Ptr certificate = read_certificate(certfile, prompt_on_console, report);
    if (!certificate) {
        FailureLines lines;
        add_read_lines(report, message::no_certificate_in_file, lines);
        write_lines(lines);
    }
    return certificate;
}

}  // namespace quorvane

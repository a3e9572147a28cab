#include "credentials.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "fallback_cipher.h"
#include "messages.h"
#include "password.h"
#include "pem_scanner.h"
#include "policy.h"

namespace quorvane {
namespace {

unsigned char* block_bytes(const PemBlock& block) { return reinterpret_cast<unsigned char*>(block.data->data); }

struct Protection {
    const CipherRule* cipher = nullptr;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
};

enum class HeaderVerdict { unprotected, protected_by_cipher, refused };

// The RFC 1421 headers as the 0.9.8 reader took them: "Proc-Type: 4,ENCRYPTED",
// then "DEK-Info: " and a cipher name of upper-case letters, digits and '-',
// one separator, and the IV in hex. RC4 has no IV, and its salt is zero.
HeaderVerdict parse_protection(const std::string& header_text, Protection& protection)
{
    const char* header = header_text.c_str();
    if (*header == '\0' || *header == '\n')
        return HeaderVerdict::unprotected;
    static constexpr char proc_type[] = "Proc-Type: 4,ENCRYPTED";
    static constexpr char dek_info[] = "DEK-Info: ";
    if (std::strncmp(header, proc_type, sizeof proc_type - 1) != 0)
        return HeaderVerdict::refused;
    const char* line = std::strchr(header, '\n');
    if (line == nullptr || std::strncmp(line + 1, dek_info, sizeof dek_info - 1) != 0)
        return HeaderVerdict::refused;
    const char* name = line + sizeof dek_info;
    const std::size_t name_length = std::strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
    protection.cipher = find_entry(pem_ciphers, [&](const CipherRule& rule) {
        return std::strlen(rule.name) == name_length && std::strncmp(rule.name, name, name_length) == 0;
    });
    if (protection.cipher == nullptr)
        return HeaderVerdict::refused;
    const char* iv_hex = name + name_length;
    if (*iv_hex != '\0')
        ++iv_hex;
    for (int digit = 0; digit < protection.cipher->iv_length * 2; ++digit) {
        const int nibble = OPENSSL_hexchar2int(static_cast<unsigned char>(iv_hex[digit]));
        if (nibble < 0)
            return HeaderVerdict::refused;
        protection.iv[digit / 2] |= static_cast<unsigned char>(digit % 2 == 0 ? nibble << 4 : nibble);
    }
    return HeaderVerdict::protected_by_cipher;
}

// "MODULESDIR: \"/usr/lib/...\"" as the library reports the directory it was built with.
std::string built_in_modules_directory()
{
    const char* text = OpenSSL_version(OPENSSL_MODULES_DIR);
    const char* first = std::strchr(text, '"');
    const char* last = std::strrchr(text, '"');
    return first != nullptr && last > first ? std::string(first + 1, last) : std::string();
}

// The legacy provider is loaded only for a block that needs one of its
// ciphers, from the directory the library was built with, never from where
// OPENSSL_MODULES points. Once loaded it stays for the rest of the process.
ProviderPtr& legacy_provider()
{
    static ProviderPtr legacy;
    return legacy;
}

bool make_legacy_provider_available()
{
    static const bool available = [] {
        OSSL_PROVIDER_set_default_search_path(nullptr, built_in_modules_directory().c_str());
        legacy_provider().reset(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
        return legacy_provider() != nullptr;
    }();
    return available;
}

CipherPtr fetch_cipher(const CipherRule& rule)
{
    if (rule.in_legacy_provider && !make_legacy_provider_available())
        return nullptr;
    return CipherPtr(EVP_CIPHER_fetch(nullptr, rule.name, nullptr));
}

// Decrypts the block in place. An empty password counts as none, and the
// password is the first bytes of `password` up to the libraries' buffer size.
bool decrypt_block(const Protection& protection, const char* password, PemBlock& block)
{
    if (*password == '\0')
        return false;
    CipherPtr cipher = fetch_cipher(*protection.cipher);
    if (!cipher)
        return fallback_decrypt(protection.cipher->fallback, protection.iv, password, block_bytes(block), block.length);
    EVP_CIPHER_INFO info{};
    info.cipher = cipher.get();
    std::memcpy(info.iv, protection.iv, sizeof info.iv);
    return PEM_do_header(&info, block_bytes(block), &block.length, nullptr, const_cast<char*>(password)) == 1;
}

bool is_accepted_algorithm(const EVP_PKEY* key)
{
    return find_entry(accepted_key_algorithms, [&](const char* name) { return EVP_PKEY_is_a(key, name) == 1; }) !=
           nullptr;
}

PkeyPtr decode_private_key(const KeyLabel& label, const PemBlock& block)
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
    if (key && !is_accepted_algorithm(key.get()))
        key.reset();
    return key;
}

PkeyPtr read_private_key(FILE* stream, const char* passphrase)
{
    const KeyLabel* label = nullptr;
    PemBlock block;
    const bool found = read_first_suitable_block(
        stream,
        [&](const std::string& name) {
            label = find_entry(key_labels, [&](const KeyLabel& entry) { return name == entry.label; });
            return label != nullptr;
        },
        block);
    if (!found || label->form == KeyBlockForm::pkcs8_encrypted)
        return nullptr;
    Protection protection;
    switch (parse_protection(block.header, protection)) {
    case HeaderVerdict::refused:
        return nullptr;
    case HeaderVerdict::protected_by_cipher:
        if (label->form != KeyBlockForm::traditional || !decrypt_block(protection, passphrase, block))
            return nullptr;
        break;
    case HeaderVerdict::unprotected:
        break;
    }
    return decode_private_key(*label, block);
}

// The 0.9.8 console prompt: it asks again, with a line on standard error,
// while the phrase typed is shorter than four characters. No console and
// nothing to read ends it with no phrase.
bool prompt_for_passphrase(PasswordBuffer& password)
{
    for (;;) {
        if (EVP_read_pw_string_min(password.text, 0, static_cast<int>(password_capacity), pem_passphrase_prompt, 0) !=
            0)
            return false;
        if (std::strlen(password.text) >= prompted_passphrase_min_length)
            return true;
        message::write(message::phrase_too_short_format, prompted_passphrase_min_length);
    }
}

X509Ptr read_certificate(FILE* stream)
{
    PemBlock block;
    const bool found = read_first_suitable_block(
        stream,
        [](const std::string& name) {
            return find_entry(certificate_labels, [&](const char* label) { return name == label; }) != nullptr;
        },
        block);
    if (!found)
        return nullptr;
    Protection protection;
    switch (parse_protection(block.header, protection)) {
    case HeaderVerdict::refused:
        return nullptr;
    case HeaderVerdict::protected_by_cipher: {
        PasswordBuffer password;
        if (!prompt_for_passphrase(password) || !decrypt_block(protection, password.text, block))
            return nullptr;
        break;
    }
    case HeaderVerdict::unprotected:
        break;
    }
    const unsigned char* der = block_bytes(block);
    return X509Ptr(d2i_X509(nullptr, &der, block.length));
}

FilePtr open_credential_file(const char* certfile) { return FilePtr(std::fopen(certfile, "r")); }

}  // namespace

void initialise_library()
{
    // SSL_load_error_strings and SSL_library_init, without the configuration
    // file that OpenSSL 3 would otherwise read at this point.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
}

PkeyPtr load_private_key(const char* certfile, const char* passphrase)
{
    FilePtr file = open_credential_file(certfile);
    if (!file) {
        message::write_line(message::cannot_open_file);
        message::write_line(message::no_key_in_file);
        return nullptr;
    }
    PkeyPtr key = read_private_key(file.get(), passphrase);
    file.reset();
    ERR_clear_error();
    if (!key)
        message::write_line(message::no_key_in_file);
    return key;
}

bool legacy_provider_loaded() { return legacy_provider() != nullptr; }

X509Ptr load_certificate(const char* certfile)
{
    FilePtr file = open_credential_file(certfile);
    if (!file) {
        message::write_line(message::cannot_open_file);
        message::write_line(message::no_certificate_in_file);
        return nullptr;
    }
    X509Ptr certificate = read_certificate(file.get());
    file.reset();
    ERR_clear_error();
    if (!certificate)
        message::write_line(message::no_certificate_in_file);
    return certificate;
}

}  // namespace quorvane

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <unistd.h>

#include "credential_test_files.h"
#include "credentials.h"
#include "fixtures.h"
#include "messages.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::fixture;
using test::key_block;
using test::temporary_path;

using test::read_text;

class Loaders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

struct KeyCase {
    const char* file;
    const char* passphrase;
    const char* algorithm;  // nullptr: no key comes back
    const char* dek_info;   // the cipher the first key block claims, if encrypted
};

const char* const right = test::passphrase;
const char* const wrong = test::other_passphrase;

std::ostream& operator<<(std::ostream& out, const KeyCase& c)
{
    const std::string passphrase = c.passphrase;
    return out << c.file << " with the "
               << (passphrase == right  ? "right"
                   : passphrase.empty() ? "empty"
                                        : "wrong")
               << " passphrase";
}

class KeyRead : public Loaders, public ::testing::WithParamInterface<KeyCase> {};

const KeyCase key_cases[] = {
    // Unencrypted forms open with any passphrase.
    {"rsa-plain.pem", right, "RSA", nullptr},
    {"rsa-plain.pem", "", "RSA", nullptr},
    {"ec-plain.pem", "", "EC", nullptr},
    {"pkcs8-rsa.pem", "", "RSA", nullptr},
    {"pkcs8-dsa.pem", right, "DSA", nullptr},
    {"pkcs8-ec.pem", right, "EC", nullptr},
    // The eight ciphers open with the right passphrase only, never with an empty one.
    {"rsa-des-cbc.pem", right, "RSA", "DES-CBC"},
    {"rsa-des-cbc.pem", wrong, nullptr, "DES-CBC"},
    {"rsa-des-ede3-cbc.pem", right, "RSA", "DES-EDE3-CBC"},
    {"rsa-des-ede3-cbc.pem", wrong, nullptr, "DES-EDE3-CBC"},
    {"rsa-idea-cbc.pem", right, "RSA", "IDEA-CBC"},
    {"rsa-idea-cbc.pem", wrong, nullptr, "IDEA-CBC"},
    {"rsa-idea-cbc.pem", "", nullptr, "IDEA-CBC"},
    {"rsa-rc4.pem", right, "RSA", "RC4"},
    {"rsa-rc4.pem", wrong, nullptr, "RC4"},
    {"rsa-rc4-no-comma.pem", right, "RSA", "RC4"},
    {"rsa-rc2-cbc.pem", right, "RSA", "RC2-CBC"},
    {"rsa-rc2-cbc.pem", wrong, nullptr, "RC2-CBC"},
    {"rsa-aes-128-cbc.pem", right, "RSA", "AES-128-CBC"},
    {"rsa-aes-128-cbc.pem", "", nullptr, "AES-128-CBC"},
    {"rsa-aes-192-cbc.pem", right, "RSA", "AES-192-CBC"},
    {"rsa-aes-256-cbc.pem", right, "RSA", "AES-256-CBC"},
    {"rsa-aes-256-cbc.pem", wrong, nullptr, "AES-256-CBC"},
    {"rsa-aes-256-cbc.pem", "", nullptr, "AES-256-CBC"},
    {"rsa-aes-256-cbc-empty-password.pem", "", nullptr, "AES-256-CBC"},
    {"rsa-idea-cbc-empty-password.pem", "", nullptr, "IDEA-CBC"},
    {"dsa-aes-128-cbc.pem", right, "DSA", "AES-128-CBC"},
    {"ec-des-ede3-cbc.pem", right, "EC", "DES-EDE3-CBC"},
    // Every other cipher fails whatever the passphrase, as do names not written exactly.
    {"rsa-bf-cbc.pem", right, nullptr, "BF-CBC"},
    {"rsa-cast5-cbc.pem", right, nullptr, "CAST5-CBC"},
    {"rsa-seed-cbc.pem", right, nullptr, "SEED-CBC"},
    {"rsa-des-ede-cbc.pem", right, nullptr, "DES-EDE-CBC"},
    {"rsa-camellia-128-cbc.pem", right, nullptr, "CAMELLIA-128-CBC"},
    {"rsa-aria-128-cbc.pem", right, nullptr, "ARIA-128-CBC"},
    {"rsa-sm4-cbc.pem", right, nullptr, "SM4-CBC"},
    {"rsa-aes-128-cfb.pem", right, nullptr, "AES-128-CFB"},
    {"rsa-aes-128-ofb.pem", right, nullptr, "AES-128-OFB"},
    {"rsa-aes-128-ctr.pem", right, nullptr, "AES-128-CTR"},
    {"rsa-aes-256-cbc-lower-case.pem", right, nullptr, "aes-256-cbc"},
    {"rsa-aes256-alias.pem", right, nullptr, "AES256"},
    {"rsa-des3-alias.pem", right, nullptr, "DES3"},
    // A header that is not the encryption header fails the read.
    {"rsa-comment-header.pem", right, nullptr, nullptr},
    {"rsa-mic-only-encrypted.pem", right, nullptr, nullptr},
    {"rsa-mic-only-plain.pem", right, nullptr, nullptr},
    // PKCS#8: encrypted never opens; only RSA, DSA and EC keys come back.
    {"pkcs8-pbes2-aes.pem", right, nullptr, nullptr},
    {"pkcs8-pbes2-des3.pem", right, nullptr, nullptr},
    {"pkcs8-scrypt.pem", right, nullptr, nullptr},
    {"pkcs8-pbes1-sha1-3des.pem", right, nullptr, nullptr},
    {"pkcs8-pbes2-aes.pem", "", nullptr, nullptr},
    {"pkcs8-with-encryption-headers.pem", right, nullptr, "AES-128-CBC"},
    {"pkcs8-ed25519.pem", right, nullptr, nullptr},
    {"pkcs8-x25519.pem", right, nullptr, nullptr},
    {"pkcs8-ed448.pem", right, nullptr, nullptr},
    {"pkcs8-x448.pem", right, nullptr, nullptr},
    {"pkcs8-rsa-pss.pem", right, nullptr, nullptr},
    {"pkcs8-dh.pem", right, nullptr, nullptr},
    {"pkcs8-dhx.pem", right, nullptr, nullptr},
    {"pkcs8-sm2.pem", right, nullptr, nullptr},
    // The first key block decides; blocks of other kinds before it are passed over.
    {"certificate-first.pem", right, "RSA", "AES-256-CBC"},
    {"request-first.pem", right, "RSA", "AES-256-CBC"},
    {"two-keys-first-other-passphrase.pem", right, nullptr, "AES-256-CBC"},
    {"two-keys-first-unsupported.pem", right, nullptr, "BF-CBC"},
    {"pkcs8-encrypted-first.pem", right, nullptr, nullptr},
    {"corrupt-key-first.pem", right, nullptr, nullptr},
    {"malformed-block-first.pem", right, nullptr, nullptr},
    {"certificate-only.pem", right, nullptr, nullptr},
};

TEST_P(KeyRead, OpensExactlyTheAcceptedKeys)
{
    const KeyCase& c = GetParam();
    ReadReport report;
    PkeyPtr key = load_private_key(fixture(c.file).c_str(), c.passphrase, report);
    if (c.algorithm != nullptr) {
        ASSERT_TRUE(key);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), c.algorithm));
        EXPECT_EQ(report.finding, Finding::object_read);
    } else {
        EXPECT_FALSE(key);
        EXPECT_NE(report.finding, Finding::cannot_open);
    }
}

// OpenSSL 3's command-line tools write an unencrypted key when asked for a
// cipher they lack: each fixture must really carry the protection it claims.
TEST_P(KeyRead, FixtureCarriesTheProtectionItClaims)
{
    const KeyCase& c = GetParam();
    if (c.dek_info == nullptr)
        return;
    const std::string text = read_text(fixture(c.file));
    EXPECT_NE(text.find(std::string("Proc-Type: 4,ENCRYPTED\nDEK-Info: ") + c.dek_info), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeyRead, ::testing::ValuesIn(key_cases));

// The refused ciphers are refused by rule: unrestricted OpenSSL 3, with its
// legacy provider, opens each of these files with the same passphrase.
TEST_F(Loaders, RefusedFixturesOpenInUnrestrictedOpenSsl)
{
    struct Refused {
        const char* file;
        const char* passphrase;
    };
    const Refused refused[] = {
        {"rsa-bf-cbc.pem", right},
        {"rsa-cast5-cbc.pem", right},
        {"rsa-seed-cbc.pem", right},
        {"rsa-des-ede-cbc.pem", right},
        {"rsa-camellia-128-cbc.pem", right},
        {"rsa-aria-128-cbc.pem", right},
        {"rsa-sm4-cbc.pem", right},
        {"rsa-aes-128-cfb.pem", right},
        {"rsa-aes-128-ofb.pem", right},
        {"rsa-aes-128-ctr.pem", right},
        {"rsa-aes-256-cbc-lower-case.pem", right},
        {"rsa-aes256-alias.pem", right},
        {"rsa-des3-alias.pem", right},
        {"pkcs8-pbes2-aes.pem", right},
        {"pkcs8-pbes2-des3.pem", right},
        {"pkcs8-scrypt.pem", right},
        {"pkcs8-pbes1-sha1-3des.pem", right},
        {"pkcs8-ed25519.pem", right},
        {"pkcs8-rsa-pss.pem", right},
        {"pkcs8-sm2.pem", right},
        {"pkcs8-dhx.pem", right},
        {"pkcs8-encrypted-first.pem", right},
        {"rsa-aes-256-cbc-empty-password.pem", ""},
    };
    // The openssl command, with its default and legacy providers: the tool's
    // own process holds no algorithms outside its own library context.
    for (const Refused& c : refused) {
        const std::string command =
            "QUORVANE_TEST_PASS='" + std::string(c.passphrase) +
            "' openssl pkey -provider default -provider legacy -noout -passin env:QUORVANE_TEST_PASS -in '" +
            fixture(c.file) + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << c.file;
    }
}

using test::long_passphrase;

struct CutCase {
    const char* file;
    std::size_t passphrase_length;
    bool opens;
};

std::ostream& operator<<(std::ostream& out, const CutCase& c)
{
    return out << c.file << " with " << c.passphrase_length << " bytes";
}

class PassphraseCut : public Loaders, public ::testing::WithParamInterface<CutCase> {};

// Only the first 1024 bytes count, in OpenSSL's decryption and in the IDEA
// decryption done outside it alike.
const CutCase cut_cases[] = {
    {"rsa-long-passphrase.pem", 1028, true},
    {"rsa-long-passphrase.pem", 1024, true},
    {"rsa-long-passphrase.pem", 1023, false},
    {"rsa-idea-cbc-long-passphrase.pem", 1028, true},
    {"rsa-idea-cbc-long-passphrase.pem", 1024, true},
    {"rsa-idea-cbc-long-passphrase.pem", 1023, false},
    {"rsa-aes-128-cbc-1025-byte-passphrase.pem", 1025, false},
    {"rsa-idea-cbc-1025-byte-passphrase.pem", 1025, false},
};

TEST_P(PassphraseCut, OnlyTheFirst1024BytesCount)
{
    const CutCase& c = GetParam();
    ReadReport report;
    PkeyPtr key = load_private_key(fixture(c.file).c_str(), long_passphrase(c.passphrase_length).c_str(), report);
    EXPECT_EQ(static_cast<bool>(key), c.opens);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PassphraseCut, ::testing::ValuesIn(cut_cases));

TEST_F(Loaders, MissingFileIsReportedByBothReads)
{
    const std::string missing = fixture("no-such-file.pem");
    ReadReport report;
    EXPECT_FALSE(load_private_key(missing.c_str(), right, report));
    EXPECT_EQ(report.finding, Finding::cannot_open);
    EXPECT_FALSE(load_certificate(missing.c_str(), prompt_on_console, report));
    EXPECT_EQ(report.finding, Finding::cannot_open);
}

// The file can vanish between the two reads: after the key was read, a
// certificate read that cannot open the file says so first, then writes its
// own two lines.
TEST_F(Loaders, CertificateReadThatCannotOpenTheFileAfterTheKeyWritesThreeLines)
{
    PassphraseBuffer passphrase;
    CheckReport report = check_credentials(fixture("rsa-plain.pem").c_str(), passphrase, nullptr);
    ASSERT_TRUE(report.accepted());
    report.x509.reset();
    report.certificate.finding = Finding::cannot_open;
    const FailureLines lines = failure_lines(report);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
              (std::vector<std::string>{message::cannot_open_file, message::no_certificate_in_file,
                                        message::certificate_not_loaded}));
}

struct CertificateCase {
    const char* file;
    bool found;
};

std::ostream& operator<<(std::ostream& out, const CertificateCase& c) { return out << c.file; }

class CertificateRead : public Loaders, public ::testing::WithParamInterface<CertificateCase> {};

const CertificateCase certificate_cases[] = {
    {"rsa-plain.pem", true},
    {"certificate-first.pem", true},
    {"certificate-only.pem", true},
    {"x509-certificate.pem", true},
    {"mismatched-certificate.pem", true},
    {"expired-certificate.pem", true},
    {"request-first.pem", true},
    {"key-only.pem", false},
    {"trusted-certificate.pem", false},
    {"trusted-then-certificate.pem", true},
    {"malformed-block-first.pem", false},
};

TEST_P(CertificateRead, FindsTheFirstCertificateBlock)
{
    const CertificateCase& c = GetParam();
    ReadReport report;
    X509Ptr certificate = load_certificate(fixture(c.file).c_str(), prompt_on_console, report);
    EXPECT_EQ(static_cast<bool>(certificate), c.found);
    if (c.found)
        EXPECT_EQ(report.finding, Finding::object_read);
    else
        EXPECT_NE(report.finding, Finding::cannot_open);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CertificateRead, ::testing::ValuesIn(certificate_cases));

// The passphrase seen when the certificate read asks for a phrase.
const PassphraseBuffer* passphrase_of_the_check = nullptr;
bool passphrase_wiped_when_asked = false;

bool note_whether_passphrase_is_wiped(PassphraseBuffer& /*phrase*/)
{
    const char* text = passphrase_of_the_check->text;
    passphrase_wiped_when_asked =
        std::all_of(text, text + sizeof passphrase_of_the_check->text, [](char byte) { return byte == '\0'; });
    return false;
}

// The check wipes the passphrase once the key read is done, before the
// certificate read may ask for a phrase on the console.
TEST_F(Loaders, CheckWipesThePassphraseBeforeTheCertificateRead)
{
    PassphraseBuffer passphrase;
    std::snprintf(passphrase.text, sizeof passphrase.text, "%s", right);
    passphrase_of_the_check = &passphrase;
    passphrase_wiped_when_asked = false;
    const CheckReport report =
        check_credentials(fixture("encrypted-certificate.pem").c_str(), passphrase, note_whether_passphrase_is_wiped);
    passphrase_of_the_check = nullptr;
    EXPECT_TRUE(report.private_key);
    EXPECT_EQ(report.certificate.finding, Finding::no_phrase_typed);
    EXPECT_TRUE(passphrase_wiped_when_asked);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Files OpenSSL 3's reader reads otherwise than the application's OpenSSL
// 0.9.8, with the verdict 0.9.8 gives them: whether the key is read, and
// then whether the certificate is.
struct ApplicationReadingCase {
    const char* file;
    bool key;
    bool certificate;
};

std::ostream& operator<<(std::ostream& out, const ApplicationReadingCase& c) { return out << c.file; }

class ApplicationReading : public Loaders, public ::testing::WithParamInterface<ApplicationReadingCase> {};

const ApplicationReadingCase application_reading_cases[] = {
    // A BEGIN line after a UTF-8 byte-order mark is not seen.
    {"reading-bom-before-key.pem", false, false},
    {"reading-bom-before-certificate.pem", true, false},
    // Base64 lines of 80 characters or more fail the block, 79 are read.
    {"reading-key-on-one-line.pem", false, false},
    {"reading-certificate-on-one-line.pem", true, false},
    {"reading-request-on-one-line-first.pem", false, false},
    {"reading-lines-of-79.pem", true, true},
    {"reading-lines-of-80.pem", false, false},
    // A traditional label is decoded in the algorithm's own form only.
    {"reading-pkcs8-as-rsa-private-key.pem", false, false},
    {"reading-pkcs8-as-ec-private-key.pem", false, false},
    // Brainpool curves are unknown by name, read with explicit parameters.
    {"reading-brainpool-sec1.pem", false, false},
    {"reading-brainpool-pkcs8.pem", false, false},
    {"reading-brainpool-explicit.pem", true, true},
    // After full 64-character lines, a blank line is the short last one.
    {"reading-encrypted-blank-before-end.pem", true, true},
    // A line that starts with a NUL reads as a blank line after headers.
    {"reading-nul-line-after-headers.pem", true, true},
    // Base64 the application's decoder lets through.
    {"reading-group-after-padding.pem", true, true},
    {"reading-dash-in-base64.pem", true, true},
    // A bad character past a block's first 64 only cuts that block short.
    {"reading-bad-character-late-in-request.pem", true, true},
    {"reading-bad-character-early-in-request.pem", false, false},
    // A name's strings are not looked into.
    {"reading-latin1-name.pem", true, true},
    // Lines are read in pieces of 253 bytes.
    {"reading-begin-after-253-bytes.pem", true, true},
    {"reading-begin-after-254-bytes.pem", false, false},
};

TEST_P(ApplicationReading, GivesTheApplicationsVerdict)
{
    const ApplicationReadingCase& c = GetParam();
    PassphraseBuffer passphrase;
    std::strcpy(passphrase.text, test::passphrase);
    const CheckReport report = check_credentials(fixture(c.file).c_str(), passphrase, no_console_phrase);
    EXPECT_EQ(static_cast<bool>(report.private_key), c.key);
    EXPECT_EQ(static_cast<bool>(report.x509), c.certificate);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ApplicationReading, ::testing::ValuesIn(application_reading_cases));

std::string with_crlf(const std::string& text)
{
    std::string converted;
    for (char character : text) {
        if (character == '\n')
            converted += '\r';
        converted += character;
    }
    return converted;
}

std::string random_bytes(std::size_t count)
{
    std::mt19937 generator(20261215);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// The RSA key block's certificate, as a text.
std::string certificate_block() { return read_text(fixture("certificate-only.pem")); }

std::string with_nul_inside_key()
{
    std::string text = key_block();
    text[text.find('\n', text.find("\n\n") + 2) - 10] = '\0';
    return text + certificate_block();
}

std::string without_final_newline()
{
    std::string text = key_block() + certificate_block();
    text.pop_back();
    return text;
}

// `name` with the first `from` in it replaced by `to`.
std::string fixture_with(const std::string& name, const std::string& from, const std::string& to)
{
    std::string text = read_text(fixture(name));
    const std::size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

// The key block with lines added to its header, after the DEK-Info line,
// until the header is `size` bytes long.
std::string key_with_header_of(std::size_t size)
{
    std::string text = key_block();
    const std::size_t header_start = text.find('\n') + 1;
    const std::size_t header_end = text.find("\n\n") + 1;
    std::string padding;
    for (std::size_t missing = size - (header_end - header_start); missing > 0;) {
        const std::size_t line = missing >= 200 ? 100 : missing <= 100 ? missing : missing / 2;
        padding += std::string(line - 1, 'p') + "\n";
        missing -= line;
    }
    return text.insert(header_end, padding);
}

// `name` with the data lines of its first block, an encrypted one, wrapped
// at `columns` characters instead of 64.
std::string fixture_rewrapped(const std::string& name, std::size_t columns)
{
    const std::string text = read_text(fixture(name));
    const std::size_t data_start = text.find("\n\n") + 2;
    const std::size_t data_end = text.find("-----END", data_start);
    std::string data;
    for (char character : text.substr(data_start, data_end - data_start))
        if (character != '\n')
            data += character;
    std::string wrapped;
    for (std::size_t at = 0; at < data.size(); at += columns)
        wrapped += data.substr(at, columns) + "\n";
    return text.substr(0, data_start) + wrapped + text.substr(data_end);
}

struct HostileCase {
    const char* name;
    std::string (*content)();  // made when the case runs: some are megabytes
    bool key;
    bool certificate;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class HostileInput : public ::testing::TestWithParam<HostileCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

const HostileCase hostile_cases[] = {
    {"empty", [] { return std::string(); }, false, false},
    {"binary_garbage", [] { return random_bytes(64 * 1024); }, false, false},
    // Garbage with no line that starts with a NUL byte, which the reader
    // takes for the end of the input, nor a BEGIN line is passed over.
    {"garbage_then_blocks", [] { return random_bytes(64 * 1024) + "\n" + key_block() + certificate_block(); }, true,
     true},
    {"nul_lines_before_blocks", [] { return std::string("\0\0\n", 3) + key_block() + certificate_block(); }, false,
     false},
    {"nul_line_between_blocks", [] { return key_block() + std::string("\0\n", 2) + certificate_block(); }, true, false},
    {"nul_inside_key", with_nul_inside_key, false, false},
    {"nul_inside_lines_around_blocks",
     [] {
         return std::string("text\0more\n", 10) + key_block() + std::string("x\0\n", 3) + certificate_block() +
                std::string("\0", 1);
     },
     true, true},
    {"crlf_line_endings", [] { return with_crlf(key_block() + certificate_block()); }, true, true},
    {"no_final_newline", without_final_newline, true, true},
    {"megabytes_line_before_blocks",
     [] { return std::string(8 << 20, 'A') + "\n" + key_block() + certificate_block(); }, true, true},
    {"megabytes_line_without_newline", [] { return std::string(8 << 20, 'A'); }, false, false},
    {"begin_without_end", [] { return std::string("-----BEGIN RSA PRIVATE KEY-----\n") + std::string(4 << 20, 'A'); },
     false, false},
    // The header kept is bounded: a key block whose header reaches the bound
    // still opens, one byte more and it is refused.
    {"header_at_the_limit", [] { return key_with_header_of(16 * 1024); }, true, false},
    {"header_one_byte_past_the_limit", [] { return key_with_header_of(16 * 1024 + 1); }, false, false},
    // Encryption headers are matched whole: a cut cipher name or a changed
    // Proc-Type is not the accepted header, whatever it decrypts with.
    {"cipher_name_cut_short",
     [] { return fixture_with("rsa-aes-128-cbc.pem", "DEK-Info: AES-128-CBC,", "DEK-Info: AES-128,"); }, false, true},
    {"proc_type_not_encrypted",
     [] { return fixture_with("rsa-aes-128-cbc.pem", "Proc-Type: 4,ENCRYPTED", "Proc-Type: 4,ENCRYPTEX"); }, false,
     true},
    // After encryption headers every data line but the last is a whole one
    // of 64 characters: a key block wrapped shorter is refused, though its
    // bytes decrypt, and the certificate read ends on it too.
    {"encrypted_key_wrapped_at_48_columns", [] { return fixture_rewrapped("rsa-aes-256-cbc.pem", 48); }, false, false},
    // The END line must repeat the BEGIN line's label whole: a label that
    // differs in any one character ends the read with the key block refused.
    {"end_label_differs_in_first_character",
     [] { return fixture_with("rsa-plain.pem", "-----END RSA PRIVATE KEY", "-----END XSA PRIVATE KEY"); }, false,
     false},
    {"end_label_differs_in_a_middle_character",
     [] { return fixture_with("rsa-plain.pem", "-----END RSA PRIVATE KEY", "-----END RSA PRIVATX KEY"); }, false,
     false},
    {"end_label_differs_in_last_character",
     [] { return fixture_with("rsa-plain.pem", "-----END RSA PRIVATE KEY", "-----END RSA PRIVATE KEX"); }, false,
     false},
};

TEST_P(HostileInput, GivesTheReadersOutcome)
{
    const HostileCase& c = GetParam();
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvane-hostile-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path, std::ios::binary) << c.content();
    ReadReport report;
    const bool key = static_cast<bool>(load_private_key(path.c_str(), test::passphrase, report));
    const bool certificate = static_cast<bool>(load_certificate(path.c_str(), prompt_on_console, report));
    std::filesystem::remove(path);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(certificate, c.certificate);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileInput, ::testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpecialPathCase {
    const char* name;
    std::string path;
};

class SpecialPath : public ::testing::TestWithParam<SpecialPathCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

// These open, but hold no block.
TEST_P(SpecialPath, YieldsNothingWithoutHanging)
{
    ReadReport report;
    EXPECT_FALSE(load_private_key(GetParam().path.c_str(), test::passphrase, report));
    EXPECT_EQ(report.finding, Finding::no_suitable_block);
    EXPECT_FALSE(load_certificate(GetParam().path.c_str(), prompt_on_console, report));
    EXPECT_EQ(report.finding, Finding::no_suitable_block);
}

INSTANTIATE_TEST_SUITE_P(Paths, SpecialPath,
                         ::testing::Values(SpecialPathCase{"dev_null", "/dev/null"},
                                           SpecialPathCase{"directory", QUORVANE_FIXTURES_DIR}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the user may not read is a file that cannot be opened. Root reads
// anything, so as root the check runs as nobody in a process of its own.
TEST(UnreadableFile, CannotBeOpened)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "quorvane-unreadable.pem";
    std::filesystem::copy_file(fixture("rsa-plain.pem"), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                std::exit(2);
            initialise_library();
            ReadReport key_report;
            ReadReport certificate_report;
            const bool key = static_cast<bool>(load_private_key(path.c_str(), "", key_report));
            const bool certificate =
                static_cast<bool>(load_certificate(path.c_str(), prompt_on_console, certificate_report));
            const bool neither_opened =
                key_report.finding == Finding::cannot_open && certificate_report.finding == Finding::cannot_open;
            std::exit(key || certificate || !neither_opened ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}

// Errors the library queued in one read, or before it, must not change the next.
TEST(ErrorQueue, DoesNotCarryOverBetweenReads)
{
    initialise_library();
    ReadReport report;
    EXPECT_FALSE(load_private_key(fixture("rsa-aes-256-cbc.pem").c_str(), test::other_passphrase, report));
    EXPECT_EQ(ERR_peek_error(), 0UL);
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
    EXPECT_TRUE(load_private_key(fixture("rsa-aes-256-cbc.pem").c_str(), test::passphrase, report));
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    EXPECT_TRUE(load_certificate(fixture("rsa-aes-256-cbc.pem").c_str(), prompt_on_console, report));
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

struct BlockLineCase {
    const char* name;
    std::string content;
    Finding finding;
    long line;
};

std::ostream& operator<<(std::ostream& out, const BlockLineCase& c) { return out << c.name; }

// A key block of `lines` whole data lines and no header; its data is no key.
std::string key_block_without_header(int lines)
{
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (int line = 0; line < lines; ++line)
        text += std::string(64, 'A') + "\n";
    return text + "-----END RSA PRIVATE KEY-----\n";
}

class KeyReadReport : public ::testing::TestWithParam<BlockLineCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

// The line the key read reports is the deciding, or the refused, block's
// "-----BEGIN " line, whichever lines were passed over before it.
TEST_P(KeyReadReport, NamesTheLineOfTheBlockThatDecided)
{
    const BlockLineCase& c = GetParam();
    const std::filesystem::path path = temporary_path("block-line");
    std::ofstream(path, std::ios::binary) << c.content;
    ReadReport report;
    load_private_key(path.c_str(), test::passphrase, report);
    std::filesystem::remove(path);
    EXPECT_EQ(report.finding, c.finding);
    EXPECT_EQ(report.block_line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeyReadReport,
    ::testing::Values(BlockLineCase{"after_a_certificate", certificate_block() + key_block(), Finding::object_read, 13},
                      BlockLineCase{"refused_begin_line_without_newline", "text\n-----BEGIN RSA PRIVATE KEY-----",
                                    Finding::refused_block, 2},
                      BlockLineCase{"refused_after_a_long_line",
                                    std::string(300, 'x') + "\n-----BEGIN A-----\nQU*D\n-----END A-----\n",
                                    Finding::refused_block, 2},
                      // The header bound is for header lines: data past it is data.
                      BlockLineCase{"data_longer_than_the_header_limit", "x\n" + key_block_without_header(300),
                                    Finding::not_decodable, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane

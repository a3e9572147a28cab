#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include "credentials.h"
#include "fixtures.h"
#include "messages.h"

namespace quorvane {
namespace {

using test::fixture;

const std::string key_failure = std::string(message::no_key_in_file) + "\n";
const std::string certificate_failure = std::string(message::no_certificate_in_file) + "\n";

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    {"corrupt-key-first.pem", right, nullptr, nullptr},
    {"malformed-block-first.pem", right, nullptr, nullptr},
    {"certificate-only.pem", right, nullptr, nullptr},
};

TEST_P(KeyRead, OpensExactlyTheAcceptedKeys)
{
    const KeyCase& c = GetParam();
    testing::internal::CaptureStderr();
    PkeyPtr key = load_private_key(fixture(c.file).c_str(), c.passphrase);
    const std::string written = testing::internal::GetCapturedStderr();
    if (c.algorithm != nullptr) {
        ASSERT_TRUE(key);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), c.algorithm));
        EXPECT_EQ(written, "");
    } else {
        EXPECT_FALSE(key);
        EXPECT_EQ(written, key_failure);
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
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ASSERT_NE(legacy, nullptr);
    for (const char* file : {"rsa-bf-cbc.pem",
                             "rsa-cast5-cbc.pem",
                             "rsa-seed-cbc.pem",
                             "rsa-des-ede-cbc.pem",
                             "rsa-camellia-128-cbc.pem",
                             "rsa-aria-128-cbc.pem",
                             "rsa-sm4-cbc.pem",
                             "rsa-aes-128-cfb.pem",
                             "rsa-aes-128-ofb.pem",
                             "rsa-aes-128-ctr.pem",
                             "rsa-aes-256-cbc-lower-case.pem",
                             "rsa-aes256-alias.pem",
                             "rsa-des3-alias.pem",
                             "pkcs8-pbes2-aes.pem",
                             "pkcs8-pbes2-des3.pem",
                             "pkcs8-scrypt.pem",
                             "pkcs8-pbes1-sha1-3des.pem",
                             "pkcs8-ed25519.pem",
                             "pkcs8-rsa-pss.pem",
                             "pkcs8-sm2.pem",
                             "pkcs8-dhx.pem"}) {
        FilePtr file_stream(std::fopen(fixture(file).c_str(), "r"));
        ASSERT_TRUE(file_stream) << file;
        PkeyPtr key(PEM_read_PrivateKey(file_stream.get(), nullptr, nullptr, const_cast<char*>(right)));
        EXPECT_TRUE(key) << file;
    }
    ERR_clear_error();
    OSSL_PROVIDER_unload(legacy);
}

TEST_F(Loaders, PassphraseIsCutToItsFirst1024Bytes)
{
    std::string passphrase;
    for (int i = 0; i < 1024; ++i)
        passphrase += static_cast<char>(0x21 + i % 90);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_private_key(fixture("rsa-long-passphrase.pem").c_str(), (passphrase + "tail").c_str()));
    EXPECT_TRUE(load_private_key(fixture("rsa-long-passphrase.pem").c_str(), passphrase.c_str()));
    EXPECT_FALSE(load_private_key(fixture("rsa-long-passphrase.pem").c_str(), passphrase.substr(0, 1023).c_str()));
    testing::internal::GetCapturedStderr();
}

TEST_F(Loaders, MissingFileIsReportedByBothReads)
{
    const std::string missing = fixture("no-such-file.pem");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_private_key(missing.c_str(), right));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(message::cannot_open_file) + "\n" + key_failure);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_certificate(missing.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(message::cannot_open_file) + "\n" + certificate_failure);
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
    testing::internal::CaptureStderr();
    X509Ptr certificate = load_certificate(fixture(c.file).c_str());
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<bool>(certificate), c.found);
    EXPECT_EQ(written, c.found ? "" : certificate_failure);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CertificateRead, ::testing::ValuesIn(certificate_cases));

}  // namespace
}  // namespace quorvane

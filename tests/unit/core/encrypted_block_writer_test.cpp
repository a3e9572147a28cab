// The general form of the traditional PEM writer, which the fixture writer
// uses for ciphers outside the accepted set: what it writes, the openssl
// command opens with the passphrase (the library's own PEM reader needs the
// algorithm tables this process never loads), and DEK-Info names the cipher
// as the caller named it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "fixtures.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "passphrase_buffer.h"
#include "pem_encryption.h"
#include "test_support.h"

namespace quorvane {
namespace {

// What `openssl rsa` decrypts from the block in `path` with `passphrase`,
// as traditional DER; empty when it cannot.
std::vector<unsigned char> openssl_decrypt(const std::string& path, const std::string& passphrase)
{
    const std::string der_path = path + ".der";
    const std::string command = "openssl rsa -provider legacy -provider default -in '" + path +
                                "' -passin 'pass:" + passphrase + "' -traditional -outform DER -out '" + der_path +
                                "' 2>/dev/null";
    std::vector<unsigned char> der;
    if (std::system(command.c_str()) == 0) {
        const std::string bytes = test::read_text(der_path);
        der.assign(bytes.begin(), bytes.end());
    }
    std::remove(der_path.c_str());
    return der;
}

class WritesUnderCipher : public ::testing::TestWithParam<const char*> {};

TEST_P(WritesUnderCipher, OpenSslOpensTheBlockWithThePassphraseOnly)
{
    OSSL_LIB_CTX* context = conversion_context();
    ASSERT_NE(context, nullptr);
    const BioPtr fixture_file(BIO_new_file(test::fixture("rsa-plain.pem").c_str(), "rb"));
    const PkeyPtr key(PEM_read_bio_PrivateKey_ex(fixture_file.get(), nullptr, nullptr, nullptr, context, nullptr));
    ASSERT_TRUE(key);
    unsigned char* der = nullptr;
    const int der_length = i2d_PrivateKey(key.get(), &der);
    ASSERT_GT(der_length, 0);
    const std::vector<unsigned char> expected(der, der + der_length);
    const BioPtr out(BIO_new(BIO_s_mem()));
    const bool written = write_encrypted_block(context, out.get(), "RSA PRIVATE KEY", GetParam(), test::passphrase,
                                               passphrase_length(test::passphrase), der, der_length);
    OPENSSL_free(der);
    ASSERT_TRUE(written);
    char* text = nullptr;
    const long text_length = BIO_get_mem_data(out.get(), &text);
    const std::string block(text, static_cast<std::size_t>(text_length));
    EXPECT_NE(block.find(std::string("\nDEK-Info: ") + GetParam()), std::string::npos) << block;

    char path[] = "/tmp/quorvane-writer-test-XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    std::ofstream(path, std::ios::binary) << block;
    EXPECT_EQ(openssl_decrypt(path, test::passphrase), expected) << block;
    EXPECT_TRUE(openssl_decrypt(path, test::other_passphrase).empty());
    std::remove(path);
}

// Stream and counter modes (no padding), the legacy provider's block
// ciphers, a two-key triple DES, and a name in another case.
INSTANTIATE_TEST_SUITE_P(Ciphers, WritesUnderCipher,
                         ::testing::Values("BF-CBC", "CAST5-CBC", "SEED-CBC", "CAMELLIA-128-CBC", "SM4-CBC",
                                           "AES-128-CTR", "AES-128-CFB", "AES-128-OFB", "DES-EDE-CBC", "RC2-CBC",
                                           "aes-256-cbc"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& letter : name)
                                 if (letter == '-')
                                     letter = '_';
                             return name;
                         });

}  // namespace
}  // namespace quorvane

/*
 * Checks both readings of the encryption headers on a PEM key block, and the decryption that
 * follows from them. The strict one, check_pem_headers, accepts only a fixed set of ciphers
 * written exactly, while the lenient one, read_input_headers, also takes ciphers and spellings
 * outside that set. The header tests feed literal text to each grammar and compare verdicts. The
 * round trip encrypts bytes under each accepted cipher, then sends the same block through the
 * strict pair of calls and the lenient pair. Each decryption depends on the headers having been
 * read first, because it takes the parsed result rather than the text.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "openssl_library.h"
#include "pem_encryption.h"
#include "policy.h"

namespace quorvane {
namespace {

class PemEncryption : public ::testing::Test {
  protected:
    // GoogleTest runs this once for each suite built on the fixture, the parameterised ones
    // included, so initialise_library must go on returning true when it is called again in the
    // same process.
    static void SetUpTestSuite() { ASSERT_TRUE(initialise_library()); }
};

struct HeaderCase {
    const char* name;
    const char* header;
    PemHeaders verdict;
    // The name the strict grammar had read by the time it reached its verdict. It is empty when
    // the headers fail before a name is reached, but set when only the IV is wrong.
    const char* cipher_name;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const HeaderCase& c) { return out << c.name; }

// Takes WithParamInterface rather than TestWithParam because PemEncryption already derives from
// Test, and a second Test base would be ambiguous.
class CheckerGrammar : public PemEncryption, public ::testing::WithParamInterface<HeaderCase> {};

// 32 hex digits, which make the 16 bytes of an AES IV.
constexpr char iv16[] = "00112233445566778899AABBCCDDEEFF";

TEST_P(CheckerGrammar, FindsWhatTheCheckWillDo)
{
    const HeaderCase& c = GetParam();
    const CheckedHeaders headers = check_pem_headers(c.header);
    EXPECT_EQ(headers.verdict, c.verdict);
    EXPECT_EQ(headers.cipher_name, c.cipher_name);
}

// HeaderCase keeps only a pointer into this string, so it has to live at namespace scope and stay
// unchanged until the tests have run.
const std::string accepted_aes = std::string("Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,") + iv16 + "\n";

// The rows also fix the order of the checks. "aes-128-cbc,00" has both a refused name and a short
// IV, yet gives cipher_not_accepted, so the name is judged before the IV. "AES-128-CBC,0011"
// passes the name check and then fails on 2 bytes where 16 are needed, giving not_accepted with
// the name still reported. RC4 uses no IV, so nothing has to follow its name. A blank ends a
// cipher name just as a comma does.
INSTANTIATE_TEST_SUITE_P(
    Headers, CheckerGrammar,
    ::testing::Values(
        HeaderCase{"none", "", PemHeaders::none, ""},
        HeaderCase{"aes_with_its_iv", accepted_aes.c_str(), PemHeaders::accepted, "AES-128-CBC"},
        HeaderCase{"des_iv_in_lower_case", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0a1b2c3d4e5f6a7b\n",
                   PemHeaders::accepted, "DES-CBC"},
        HeaderCase{"rc4_without_comma", "Proc-Type: 4,ENCRYPTED\nDEK-Info: RC4\n", PemHeaders::accepted, "RC4"},
        HeaderCase{"rc4_with_comma", "Proc-Type: 4,ENCRYPTED\nDEK-Info: RC4,\n", PemHeaders::accepted, "RC4"},
        HeaderCase{"rc4_salt_after_a_blank", "Proc-Type: 4,ENCRYPTED\nDEK-Info: RC4 0000000000000000\n",
                   PemHeaders::accepted, "RC4"},
        HeaderCase{"dek_info_without_proc_type", "DEK-Info: DES-CBC,0011223344556677\n", PemHeaders::not_accepted, ""},
        HeaderCase{"proc_type_after_dek_info", "DEK-Info: DES-CBC,0011223344556677\nProc-Type: 4,ENCRYPTED\n",
                   PemHeaders::not_accepted, ""},
        HeaderCase{"mic_only", "Proc-Type: 4,MIC-ONLY\nDEK-Info: DES-CBC,0011223344556677\n", PemHeaders::not_accepted,
                   ""},
        HeaderCase{"another_header_between", "Proc-Type: 4,ENCRYPTED\nComment: x\nDEK-Info: DES-CBC,0011223344556677\n",
                   PemHeaders::not_accepted, ""},
        HeaderCase{"proc_type_in_lower_case", "proc-type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0011223344556677\n",
                   PemHeaders::not_accepted, ""},
        HeaderCase{"proc_type_alone", "Proc-Type: 4,ENCRYPTED\n", PemHeaders::not_accepted, ""},
        HeaderCase{"iv_too_short", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0011\n", PemHeaders::not_accepted,
                   "AES-128-CBC"},
        HeaderCase{"cipher_in_lower_case", "Proc-Type: 4,ENCRYPTED\nDEK-Info: aes-128-cbc,00\n",
                   PemHeaders::cipher_not_accepted, "aes-128-cbc"},
        HeaderCase{"cipher_outside_the_eight", "Proc-Type: 4,ENCRYPTED\nDEK-Info: BF-CBC,0011223344556677\n",
                   PemHeaders::cipher_not_accepted, "BF-CBC"},
        HeaderCase{"cipher_outside_the_eight_ending_the_line", "Proc-Type: 4,ENCRYPTED\nDEK-Info: BF-CBC\n",
                   PemHeaders::cipher_not_accepted, "BF-CBC"},
        HeaderCase{"des_iv_after_a_blank", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC 0011223344556677\n",
                   PemHeaders::accepted, "DES-CBC"},
        HeaderCase{"dek_info_without_its_blank", "Proc-Type: 4,ENCRYPTED\nDEK-Info:DES-CBC,0011223344556677\n",
                   PemHeaders::not_accepted, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PemEncryption, CheckerGrammarReadsTheIv)
{
    const CheckedHeaders headers = check_pem_headers(accepted_aes);
    // Two hex digits make one byte, first pair first: "00" gives 0x00, "11" gives 0x11, up to "FF"
    // in the sixteenth place.
    const unsigned char expected[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(headers.iv, expected, sizeof expected), 0);
}

// The one derivation agrees with OpenSSL's own for every key length the
// accepted set uses.
TEST_F(PemEncryption, KeyDerivationIsEvpBytesToKeyWithMd5AndOneRound)
{
    using MdPtr = std::unique_ptr<EVP_MD, Releaser<EVP_MD_free>>;
    const MdPtr md5(EVP_MD_fetch(conversion_context(), "MD5", nullptr));
    ASSERT_TRUE(md5);
    const unsigned char salt[PKCS5_SALT_LEN] = {1, 2, 3, 4, 5, 6, 7, 8};
    const char password[] = "quorvane-pass";
    // These names cover keys of 8, 16, 24 and 32 bytes. An MD5 digest has 16 bytes, so the first
    // two need one digest (cut to 8 for DES), and the last two need a second digest chained onto
    // the first (cut to 8 for DES-EDE3).
    for (const char* name : {"DES-CBC", "IDEA-CBC", "DES-EDE3-CBC", "AES-256-CBC"}) {
        const CipherRule* rule = find_pem_cipher(name);
        // EVP_BytesToKey takes from the cipher only how many bytes to produce. AES-128-CBC
        // therefore stands in for IDEA-CBC, whose key is also 16 bytes, and the test does not need
        // OpenSSL to provide IDEA.
        const CipherPtr sized_like(
            EVP_CIPHER_fetch(conversion_context(), rule->key_length == 16 ? "AES-128-CBC" : name, nullptr));
        ASSERT_TRUE(sized_like) << name;
        unsigned char expected[EVP_MAX_KEY_LENGTH] = {};
        unsigned char derived[EVP_MAX_KEY_LENGTH] = {};
        // The null last argument asks for no IV, since in PEM encryption the IV comes from the
        // header. The return value is the key length, which must match the one in the rule.
        ASSERT_EQ(EVP_BytesToKey(sized_like.get(), md5.get(), salt, reinterpret_cast<const unsigned char*>(password),
                                 static_cast<int>(std::strlen(password)), 1, expected, nullptr),
                  rule->key_length);
        ASSERT_TRUE(derive_pem_key(password, salt, derived, static_cast<std::size_t>(rule->key_length)));
        // Compares the whole zero-filled buffers, not just the key, so a derivation that wrote
        // beyond key_length would also fail here.
        EXPECT_EQ(std::memcmp(derived, expected, sizeof derived), 0) << name;
    }
}

// A block written under each accepted cipher (IDEA-CBC through the fallback
// library where OpenSSL lacks it) reads back through both policies, and not
// with another password.
class EveryAcceptedCipher : public PemEncryption, public ::testing::WithParamInterface<CipherRule> {};

TEST_P(EveryAcceptedCipher, WrittenBlockReadsBackThroughBothPolicies)
{
    const CipherRule& rule = GetParam();
    // 11 bytes fill no whole number of 8-byte or 16-byte blocks, so the CBC ciphers have to pad to
    // 16 and the read has to remove the padding again. RC4, a stream cipher, needs none.
    const std::vector<unsigned char> der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x01, 0x00, 0x42, 0x43, 0x44, 0x45};
    const BioPtr out(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(write_encrypted_block(conversion_context(), out.get(), "RSA PRIVATE KEY", rule, "new-pass", der.data(),
                                      static_cast<long>(der.size())));

    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Splits the block into label, header and data without decrypting, so the data is still
    // ciphertext. The three buffers belong to the caller, hence the copies and the OPENSSL_free
    // calls below.
    ASSERT_EQ(PEM_read_bio_ex(out.get(), &label, &header, &data, &length, PEM_FLAG_ONLY_B64), 1);
    const std::string header_text = header;
    const std::vector<unsigned char> encrypted(data, data + length);
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(data);

    const CheckedHeaders checked = check_pem_headers(header_text);
    ASSERT_EQ(checked.verdict, PemHeaders::accepted) << header_text;
    EXPECT_STREQ(checked.cipher->name, rule.name);
    for (const char* password : {"new-pass", "other-pass"}) {
        // Decryption overwrites its buffer, so each password starts from a fresh copy. This also
        // keeps the ciphertext intact for the lenient read further down.
        std::vector<unsigned char> in_place = encrypted;
        long in_place_length = length;
        // The length goes in as the ciphertext size and comes back as the plaintext size, for
        // example 16 becoming 11 under a CBC cipher.
        const PemDecryption outcome = decrypt_accepted_block(checked, password, in_place.data(), in_place_length);
        const bool right = std::strcmp(password, "new-pass") == 0;
        if (right) {
            ASSERT_EQ(outcome, PemDecryption::decrypted);
            EXPECT_EQ(std::vector<unsigned char>(in_place.begin(), in_place.begin() + in_place_length), der);
        } else {
            // A wrong password need not be reported as a failure: RC4 has no padding to check, and
            // a CBC block can end in valid padding by chance. What must hold is that the original
            // bytes do not come back.
            EXPECT_TRUE(outcome == PemDecryption::failed ||
                        std::vector<unsigned char>(in_place.begin(), in_place.begin() + in_place_length) != der);
        }
    }

    InputHeaders input;
    ASSERT_EQ(read_input_headers(conversion_context(), header_text.c_str(), input), InputHeadersRead::read);
    std::vector<unsigned char> plain;
    // Unlike the strict call, this one leaves the ciphertext alone and fills a separate vector. It
    // is given the password length explicitly, 8 for "new-pass".
    ASSERT_EQ(decrypt_input_block(input, "new-pass", 8, encrypted.data(), length, plain), PemDecryption::decrypted);
    EXPECT_EQ(plain, der);
}

// Takes its cases from pem_ciphers itself, so a cipher added to that table is tested without a
// change here. GoogleTest does not allow hyphens in test names, so DES-EDE3-CBC becomes
// DES_EDE3_CBC.
INSTANTIATE_TEST_SUITE_P(Ciphers, EveryAcceptedCipher, ::testing::ValuesIn(pem_ciphers), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

struct InputCase {
    const char* name;
    const char* header;
    // The expected outcome, which keeps a cipher that cannot be had (cipher_unavailable) apart
    // from headers that are malformed (not_readable).
    InputHeadersRead read;
};

std::ostream& operator<<(std::ostream& out, const InputCase& c) { return out << c.name; }

class ConverterGrammar : public PemEncryption, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ConverterGrammar, TakesAnyCipherOpenSslHas)
{
    const InputCase& c = GetParam();
    InputHeaders headers;
    EXPECT_EQ(read_input_headers(conversion_context(), c.header, headers), c.read);
}

// BF-CBC and the lower-case AES name, both refused by the strict grammar above, are read here. The
// leniency stops at the IV: 2 bytes for AES-128-CBC still fail, and so does a missing DEK-Info
// line.
INSTANTIATE_TEST_SUITE_P(
    Headers, ConverterGrammar,
    ::testing::Values(
        InputCase{"rc4_name_alone", "Proc-Type: 4,ENCRYPTED\nDEK-Info: RC4\n", InputHeadersRead::read},
        InputCase{"rc4_salt_after_a_blank", "Proc-Type: 4,ENCRYPTED\nDEK-Info: RC4 0000000000000000\n",
                  InputHeadersRead::read},
        InputCase{"blowfish", "Proc-Type: 4,ENCRYPTED\nDEK-Info: BF-CBC,0011223344556677\n", InputHeadersRead::read},
        InputCase{"lower_case_name", "Proc-Type: 4,ENCRYPTED\nDEK-Info: aes-128-cbc,00112233445566778899AABBCCDDEEFF\n",
                  InputHeadersRead::read},
        InputCase{"idea_through_the_fallback", "Proc-Type: 4,ENCRYPTED\nDEK-Info: IDEA-CBC,0011223344556677\n",
                  InputHeadersRead::read},
        InputCase{"unknown_cipher", "Proc-Type: 4,ENCRYPTED\nDEK-Info: NO-SUCH-CBC,0011223344556677\n",
                  InputHeadersRead::cipher_unavailable},
        InputCase{"iv_after_a_blank", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC 0011223344556677\n",
                  InputHeadersRead::read},
        InputCase{"iv_too_short", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0011\n",
                  InputHeadersRead::not_readable},
        InputCase{"no_dek_info", "Proc-Type: 4,ENCRYPTED\n", InputHeadersRead::not_readable}),
    [](const auto& info) { return std::string(info.param.name); });

// The converter decrypts a key block only when its first header line is
// "Proc-Type:" naming ENCRYPTED: a "Proc-Type: 4,MIC-ONLY" header, or the
// word in another header line, leaves the block to be decoded as it is.
TEST(ConverterEncryptionHeaders, NeedBothProcTypeAndEncrypted)
{
    // The fifth row contains the complete accepted line, but after "Comment: ", so finding that
    // text anywhere in the header is not enough: it has to begin the header.
    const struct {
        const char* header;
        bool encrypted;
    } cases[] = {
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n", true},
        {"Proc-Type: 4,MIC-ONLY\n", false},
        {"Comment: ENCRYPTED by the old tool\n", false},
        {"Proc-Type: 4,MIC-ONLY\nComment: ENCRYPTED by the old tool\n", false},
        {"Comment: Proc-Type: 4,ENCRYPTED\n", false},
        {"", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the header printed with it tells which
    // row failed.
    for (const auto& c : cases)
        EXPECT_EQ(has_encryption_headers(c.header), c.encrypted) << c.header;
}

}  // namespace
}  // namespace quorvane

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certificate_index.h"
#include "companion/hostile_keys.h"
#include "companion_cli.h"
#include "convert.h"
#include "credentials.h"
#include "explain.h"
#include "explain/explain_test_support.h"
#include "explain_json_output.h"
#include "explain_report.h"
#include "explain_text_output.h"
#include "fixtures.h"
#include "folder_test.h"
#include "held_output.h"
#include "input_reader.h"
#include "openssl_library.h"
#include "passphrase_input.h"
#include "test_support.h"

// Every allocation of the test program goes through these. While
// `allocations_until_failure` is not negative, it counts allocations down,
// and the one that finds it at zero fails as the system's would.
namespace {
// Minus one switches the countdown off. Set to 2, it is found at 2, then 1, then 0, so two
// allocations succeed and the third throws.
std::atomic<long> allocations_until_failure{-1};

void* allocate(std::size_t size)
{
    // The failing call itself takes the counter from 0 to -1. Just that one allocation fails, and
    // the clean-up and the error line after it can allocate again.
    if (allocations_until_failure.load() >= 0 && allocations_until_failure.fetch_sub(1) == 0)
        throw std::bad_alloc();
    // `malloc(0)` may return null, which would look like a failure here, while `operator new` must
    // give a pointer for a size of zero too; hence the one byte.
    if (void* memory = std::malloc(size > 0 ? size : 1))
        return memory;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
// The array form is replaced along with the single one, and the four `delete` forms below call
// `free`, because memory from `malloc` must go back to the same allocator.
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
// The compiler may choose the sized forms where it knows the size of the object; `free` does not
// need it.
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }

namespace quorvane {
namespace {

const char* const new_passphrase = "new-pass-phrase";

// The first block of a PEM file, as written there.
std::string pem_key_block_of(const std::string& path)
{
    const std::string text = test::read_text(path);
    const std::size_t end = text.find("-----END ");
    // Without an END line both searches give `npos`, and `npos + 1` wraps to 0, so the result is
    // empty rather than the whole text.
    return text.substr(0, text.find('\n', end) + 1);
}

using test::read_text;
using test::write_text;

struct PemBlock {
    std::string label;
    // The lines between BEGIN and the base64 text, such as Proc-Type and DEK-Info; empty for a
    // block without them.
    std::string header;
    // Decoded from base64 but not decrypted: for a key block with a DEK-Info header this is cipher
    // text.
    std::vector<unsigned char> data;
};

// Every block of a PEM file, undecoded.
std::vector<PemBlock> pem_blocks(const std::string& path)
{
    std::vector<PemBlock> blocks;
    // A file that does not open gives an empty list, which the callers' checks on the number of
    // blocks turn into a failure.
    BioPtr file(BIO_new_file(path.c_str(), "rb"));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // `PEM_read_bio` skips text between blocks and allocates all three results anew for each one.
    // It fails at the end of the file and at a malformed block alike, and either ends the loop.
    while (file && PEM_read_bio(file.get(), &name, &header, &data, &length) == 1) {
        blocks.push_back({name, header, std::vector<unsigned char>(data, data + length)});
        // The three belong to the caller once the read succeeds, and are freed only after
        // `push_back` has copied them.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return blocks;
}

// The SubjectPublicKeyInfo of a certificate block, re-encoded as stored.
std::vector<unsigned char> certificate_public_key(const std::vector<unsigned char>& der)
{
    // `d2i_X509` moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    unsigned char* encoded = nullptr;
    // With `encoded` null, the encoder allocates the buffer itself. A certificate that does not
    // parse counts as length 0 and gives an empty result.
    const int length = certificate ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &encoded) : 0;
    // A negative length, the encoder's error, is raised to 0, so that the range is empty instead
    // of running backwards.
    std::vector<unsigned char> result(encoded, encoded + std::max(length, 0));
    OPENSSL_free(encoded);
    return result;
}

// The same DER structure as `certificate_public_key` returns, taken from a key, so the two can be
// compared byte for byte whatever the algorithm.
std::vector<unsigned char> key_public_key(EVP_PKEY* key)
{
    unsigned char* encoded = nullptr;
    const int length = i2d_PUBKEY(key, &encoded);
    std::vector<unsigned char> result(encoded, encoded + std::max(length, 0));
    OPENSSL_free(encoded);
    return result;
}

// Given to `check_credentials` where it would ask for a passphrase. It declines at once, so a
// check that needs another passphrase ends as not accepted instead of waiting at a terminal.
bool never_a_phrase(PassphraseBuffer& /*phrase*/) { return false; }

class ConvertTest : public test::FolderTest {
  protected:
    void SetUp() override
    {
        FolderTest::SetUp();
        write_text(path("input.pass"), std::string(test::passphrase) + "\n");
        write_text(path("new.pass"), std::string(new_passphrase) + "\n");
        write_text(path("wrong.pass"), std::string(test::other_passphrase) + "\n");
        write_text(path("empty.pass"), "");
        // A death test's child keeps its streams: the parent reads its
        // error output.
        if (!is_death_test_child())
            test::hold_output(held);
    }

    void TearDown() override
    {
        test::release_output(held, HasFailure());
        FolderTest::TearDown();
    }

    // Tests compare this with a complete, sorted list of names, so a temporary file left behind
    // fails them whatever it is called.
    [[nodiscard]] std::vector<std::string> entries() const { return test::folder_entries(folder); }

  private:
    test::HeldOutput held;

  public:
    // Runs the command; every passphrase comes from a file, so it never asks.
    static int convert(std::vector<std::string> arguments)
    {
        // The program's name goes in front here, so callers give only options and paths. The
        // function is static and public because `expect_convert_within_cpu` calls it from outside
        // the fixture.
        arguments.insert(arguments.begin(), "quorvane-convert");
        std::vector<char*> argv = test::argv_of(arguments);
        return run_convert(static_cast<int>(arguments.size()), argv.data());
    }
};

struct Conversion {
    const char* name;
    const char* input;
    std::vector<std::string> options;
    // The traditional label for the kind of key, also where the input holds PKCS#8 or PKCS#12.
    const char* key_label;
    const char* dek_info;                   // the DEK-Info header written; null for none
    std::vector<const char*> certificates;  // the fixtures whose certificates follow the key, in order
};

std::ostream& operator<<(std::ostream& out, const Conversion& conversion) { return out << conversion.name; }

class ConvertAccepted : public ConvertTest, public ::testing::WithParamInterface<Conversion> {};

const char* const rsa_certificate = "convert-rsa-certificate.pem";
const char* const ca_certificate = "convert-ca-certificate.pem";
const char* const ec_certificate = "convert-ec-certificate.pem";

TEST_P(ConvertAccepted, WritesAFileTheCheckAcceptsWithTheSameKeyItsCertificateFirst)
{
    const Conversion& conversion = GetParam();
    const std::string output = path("out.pem");
    std::vector<std::string> arguments = conversion.options;
    arguments.insert(arguments.end(), {"--passphrase-file", path("input.pass")});
    // The case without a DEK-Info header is the one with `--unencrypted`, which writes the key
    // without a passphrase and so needs no new one.
    if (conversion.dek_info != nullptr)
        arguments.insert(arguments.end(), {"--new-passphrase-file", path("new.pass")});
    arguments.insert(arguments.end(), {test::fixture(conversion.input), output});
    ASSERT_EQ(convert(arguments), convert_succeeded);

    struct stat status {};
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits besides the
    // permissions, so the mode has to be 0600 exactly.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Stays as constructed for an unencrypted output, whose key needs no passphrase.
    PassphraseBuffer passphrase;
    if (conversion.dek_info != nullptr)
        std::snprintf(passphrase.text, sizeof passphrase.text, "%s", new_passphrase);
    const CheckReport report = check_credentials(output.c_str(), passphrase, never_a_phrase);
    // Ends the test when the check refuses the file, as the comparison of public keys below needs
    // `report.private_key`.
    ASSERT_TRUE(report.accepted()) << report.key.label << " " << report.key.cipher;

    const std::vector<PemBlock> blocks = pem_blocks(output);
    // One key block plus the certificates: a block too many is as wrong as one missing.
    ASSERT_EQ(blocks.size(), conversion.certificates.size() + 1);
    EXPECT_EQ(blocks[0].label, conversion.key_label);
    if (conversion.dek_info != nullptr) {
        // Searched for and not compared whole, since other header lines and, for the block
        // ciphers, an IV stand around the expected text.
        EXPECT_NE(blocks[0].header.find(std::string("DEK-Info: ") + conversion.dek_info), std::string::npos)
            << blocks[0].header;
    } else {
        EXPECT_EQ(blocks[0].header, "");
    }
    for (std::size_t index = 0; index < conversion.certificates.size(); ++index) {
        const std::vector<PemBlock> expected = pem_blocks(test::fixture(conversion.certificates[index]));
        // A fixture named in the table has to hold a single block, so that `expected[0]` can only
        // be the certificate meant.
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(blocks[index + 1].label, "CERTIFICATE");
        // The DER bytes have to match, so a certificate that was re-encoded differently on the way
        // would fail. The index is one ahead because block 0 is the key.
        EXPECT_EQ(blocks[index + 1].data, expected[0].data) << "certificate " << index;
    }
    // Ties the private key that was opened to the first certificate, which the comparison with the
    // fixtures alone does not do.
    EXPECT_EQ(key_public_key(report.private_key.get()), certificate_public_key(blocks[1].data));
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty.pass", "input.pass", "new.pass", "out.pem", "wrong.pass"}));
}

// The first cases vary the input under the default, AES-256-CBC; the later ones vary `--cipher`,
// read the ciphers IDEA and RC4, or write no encryption at all. Expected header values stop at the
// comma, before the IV. RC4's is given whole, newline included, which shows that a blank and not a
// comma follows the name.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertAccepted,
    ::testing::Values(Conversion{"pkcs8_pbes2",
                                 "convert-pkcs8-pbes2.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"traditional_bf_cbc",
                                 "convert-bf-cbc.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"pkcs12_modern",
                                 "convert-modern.p12",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"pkcs12_legacy_rc2_3des",
                                 "convert-legacy.p12",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{
                          "ec_p256", "convert-ec-p256.pem", {}, "EC PRIVATE KEY", "AES-256-CBC,", {ec_certificate}},
                      Conversion{"other_certificate_first",
                                 "convert-ca-first.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"cipher_des_ede3_cbc",
                                 "convert-bf-cbc.pem",
                                 {"--cipher", "DES-EDE3-CBC"},
                                 "RSA PRIVATE KEY",
                                 "DES-EDE3-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"cipher_des_cbc_legacy",
                                 "convert-pkcs8-pbes2.pem",
                                 {"--cipher", "DES-CBC"},
                                 "RSA PRIVATE KEY",
                                 "DES-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"cipher_rc4_salt_after_a_blank",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "RC4"},
                                 "EC PRIVATE KEY",
                                 "RC4 0000000000000000\n",
                                 {ec_certificate}},
                      Conversion{"cipher_rc2_cbc",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "RC2-CBC"},
                                 "EC PRIVATE KEY",
                                 "RC2-CBC,",
                                 {ec_certificate}},
                      Conversion{"cipher_aes_128_cbc",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "AES-128-CBC"},
                                 "EC PRIVATE KEY",
                                 "AES-128-CBC,",
                                 {ec_certificate}},
                      Conversion{"cipher_aes_192_cbc",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "AES-192-CBC"},
                                 "EC PRIVATE KEY",
                                 "AES-192-CBC,",
                                 {ec_certificate}},
                      Conversion{"cipher_idea_cbc_where_openssl_lacks_it",
                                 "convert-bf-cbc.pem",
                                 {"--cipher", "IDEA-CBC"},
                                 "RSA PRIVATE KEY",
                                 "IDEA-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"traditional_idea_cbc_input",
                                 "rsa-idea-cbc.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {"certificate-only.pem"}},
                      Conversion{"traditional_rc4_input_without_comma",
                                 "rsa-rc4-no-comma.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {"certificate-only.pem"}},
                      Conversion{"unencrypted",
                                 "convert-modern.p12",
                                 {"--unencrypted"},
                                 "RSA PRIVATE KEY",
                                 nullptr,
                                 {rsa_certificate, ca_certificate}}),
    [](const ::testing::TestParamInfo<Conversion>& info) { return std::string(info.param.name); });

// Each input form, as the converter reads it: what it writes (the
// certificates after the key, by subject), or the line it ends with, and
// what it says on the way about the keys it passed over, the certificates
// it left out and a passphrase that opened only as the tool cuts it.
struct FormRead {
    const char* name;
    const char* input;
    const char* passphrase_file;        // of the test's folder
    std::vector<std::string> subjects;  // empty: refused
    std::vector<std::string> errors;    // each in standard error, in order
};

std::ostream& operator<<(std::ostream& out, const FormRead& read) { return out << read.name; }

class ConvertReadsEveryForm : public ConvertTest, public ::testing::WithParamInterface<FormRead> {};

// Gives the one-line form such as "/CN=name", in which the tables below state their subjects. A
// certificate that does not parse gives an empty string, which matches none of them.
std::string subject_of(const std::vector<unsigned char>& der)
{
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // With a null buffer and size 0, `X509_NAME_oneline` allocates the line, which is why it is
    // freed below.
    char* line = certificate ? X509_NAME_oneline(X509_get_subject_name(certificate.get()), nullptr, 0) : nullptr;
    std::string subject = line != nullptr ? line : "";
    OPENSSL_free(line);
    return subject;
}

TEST_P(ConvertReadsEveryForm, WritesTheKeyWithItsOwnChainOrSaysWhyNot)
{
    const FormRead& read = GetParam();
    // With 1100 bytes the passphrase is 76 over the tool's 1024. The PKCS#12 case needs all of it,
    // while the traditional key opens only with its first 1024 bytes.
    write_text(path("long.pass"), test::long_passphrase(1100) + "\n");
    ::testing::internal::CaptureStderr();
    const int status = convert({"--passphrase-file", path(read.passphrase_file), "--new-passphrase-file",
                                path("new.pass"), test::fixture(read.input), path("out.pem")});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Carried from one search to the next, so each expected text is looked for from the last match
    // onwards and a line out of order is not found.
    std::size_t at = 0;
    for (const std::string& expected : read.errors) {
        at = errors.find(expected, at);
        ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << expected << "\nin: " << errors;
    }
    if (read.subjects.empty()) {
        EXPECT_EQ(status, convert_failed);
        // A refusal is a single line: the reason alone, without remarks on the way.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(entries(),
                  (std::vector<std::string>{"empty.pass", "input.pass", "long.pass", "new.pass", "wrong.pass"}));
        return;
    }
    ASSERT_EQ(status, convert_succeeded) << errors;
    // The searches above show that the expected lines are there; the count shows that there are no
    // others.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), static_cast<long>(read.errors.size())) << errors;
    PassphraseBuffer passphrase;
    std::snprintf(passphrase.text, sizeof passphrase.text, "%s", new_passphrase);
    const CheckReport report = check_credentials(path("out.pem").c_str(), passphrase, never_a_phrase);
    ASSERT_TRUE(report.accepted());
    const std::vector<PemBlock> blocks = pem_blocks(path("out.pem"));
    std::vector<std::string> subjects;
    // Starts at 1, as block 0 is the key and has no subject.
    for (std::size_t index = 1; index < blocks.size(); ++index)
        subjects.push_back(subject_of(blocks[index].data));
    EXPECT_EQ(subjects, read.subjects);
    // The comparison of subjects does not stop the test when it fails, so the list is checked
    // before block 1 is used.
    ASSERT_GT(blocks.size(), 1u);
    EXPECT_EQ(key_public_key(report.private_key.get()), certificate_public_key(blocks[1].data));
}

const char* const input_rsa = "/CN=quorvane-input-rsa";

// The container with three keys shows the choice in full. Key 1 has no certificate, key 2 has one
// and is taken, and key 3 comes too late, so its certificate is left out; the output carries the
// second key's certificate and then its CA. Errors are given as fragments, since the lines also
// hold text that the cases do not compare.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConvertReadsEveryForm,
    ::testing::Values(
        FormRead{"pkcs12_armoured", "input-armoured.p12.pem", "input.pass", {input_rsa}, {}},
        FormRead{"pkcs12_without_mac", "input-no-mac.p12", "input.pass", {input_rsa}, {}},
        FormRead{"pkcs12_passphrase_longer_than_the_tools", "input-long-passphrase.p12", "long.pass", {input_rsa}, {}},
        FormRead{"traditional_under_the_tools_cut",
                 "input-cut-passphrase.pem",
                 "long.pass",
                 {input_rsa},
                 {"the key block at line 1 (RSA PRIVATE KEY) opens only with the passphrase's first 1024 bytes"}},
        FormRead{"pkcs12_three_keys_the_first_without_certificate",
                 "input-three-keys.p12",
                 "input.pass",
                 {"/CN=quorvane-input-second", "/CN=quorvane-input-ca"},
                 {"passed over key 1 of the PKCS#12 contents (\"first\"): no certificate of its own in the file",
                  "took key 2 of the PKCS#12 contents (\"second\"), with its certificate",
                  "passed over key 3 of the PKCS#12 contents (\"third\"): an earlier key with its certificate is taken",
                  "left out the certificate \"/CN=quorvane-input-third\": it is not in the chain of the key taken"}},
        FormRead{"pem_first_key_under_another_passphrase",
                 "two-keys-first-other-passphrase.pem",
                 "input.pass",
                 {"/CN=quorvane test"},
                 {"passed over the key block at line 1 (RSA PRIVATE KEY): wrong passphrase, or damaged data",
                  "took the key block at line 19 (RSA PRIVATE KEY), with its certificate"}},
        FormRead{"der_key_alone", "input-key.der", "input.pass", {}, {"holds no certificate of its key"}},
        FormRead{"der_certificate_alone", "input-certificate.der", "input.pass", {}, {"holds no private key"}},
        FormRead{"pkcs12_wrong_passphrase_without_mac",
                 "input-no-mac.p12",
                 "wrong.pass",
                 {},
                 {"cannot decrypt the contents of"}},
        FormRead{"encrypted_pkcs8_ed25519", "input-ed25519-encrypted.pem", "input.pass", {}, {"is ED25519"}}),
    [](const ::testing::TestParamInfo<FormRead>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    const char* input;
    std::vector<std::string> options;
    // Tells bad usage, such as a cipher that is not accepted, from a conversion that was started
    // properly and failed.
    int status;
    // Whether an earlier file stands at OUTPUT. It has to come through the refusal with its
    // contents unchanged, with `--force` or without.
    bool output_exists;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class ConvertRefused : public ConvertTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ConvertRefused, EndsWithAnErrorAndLeavesTheFolderAsItWas)
{
    const Refusal& refusal = GetParam();
    const std::string output = path("out.pem");
    const std::string previous = "an earlier file\n";
    if (refusal.output_exists)
        write_text(output, previous);
    // Taken after the earlier file is written, so that file belongs to the folder's expected
    // state.
    const std::vector<std::string> before = entries();
    std::vector<std::string> arguments;
    // The table is built before a test has its folder, so it cannot hold full paths: "@new.pass"
    // becomes the path of `new.pass` in the folder of the running test. `front` needs each option
    // to have at least one character.
    for (const std::string& option : refusal.options)
        arguments.push_back(option.front() == '@' ? path(option.substr(1)) : option);
    arguments.insert(arguments.end(), {test::fixture(refusal.input), output});

    EXPECT_EQ(convert(arguments), refusal.status);
    // Equal lists mean that no OUTPUT appeared and that no temporary file stayed behind.
    EXPECT_EQ(entries(), before);
    if (refusal.output_exists) {
        EXPECT_EQ(read_text(output), previous);
    }
}

// "@name" stands for a file of the test's folder.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertRefused,
    ::testing::Values(
        Refusal{"ed25519_key", "convert-ed25519.pem", {"--new-passphrase-file", "@new.pass"}, convert_failed, false},
        Refusal{"wrong_passphrase_traditional",
                "convert-bf-cbc.pem",
                {"--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"wrong_passphrase_pkcs8",
                "convert-pkcs8-pbes2.pem",
                {"--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"wrong_passphrase_pkcs12",
                "convert-modern.p12",
                {"--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"wrong_passphrase_over_existing_output",
                "convert-legacy.p12",
                {"--force", "--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                true},
        Refusal{"existing_output_without_force",
                "convert-pkcs8-pbes2.pem",
                {"--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                true},
        Refusal{"no_certificate_of_the_key",
                "convert-no-certificate-of-key.pem",
                {"--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"empty_new_passphrase",
                "convert-pkcs8-pbes2.pem",
                {"--passphrase-file", "@input.pass", "--new-passphrase-file", "@empty.pass"},
                convert_failed,
                false},
        Refusal{"cipher_outside_the_accepted_eight",
                "convert-bf-cbc.pem",
                {"--cipher", "BF-CBC", "--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_usage_error,
                false},
        Refusal{"cipher_in_lower_case",
                "convert-bf-cbc.pem",
                {"--cipher", "aes-256-cbc", "--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_usage_error,
                false},
        Refusal{"unreadable_passphrase_file",
                "convert-bf-cbc.pem",
                {"--passphrase-file", "@missing.pass", "--new-passphrase-file", "@new.pass"},
                convert_usage_error,
                false},
        Refusal{"unencrypted_with_a_cipher",
                "convert-bf-cbc.pem",
                {"--unencrypted", "--cipher", "AES-128-CBC", "--passphrase-file", "@input.pass"},
                convert_usage_error,
                false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ConvertTest, ReplacesItsOwnInputWithForceAndNeverLeavesTheOldMode)
{
    const std::string input = path("credentials.pem");
    // Works on a copy, since the run replaces the file it reads.
    write_text(input, read_text(test::fixture("convert-bf-cbc.pem")));
    // A mode wider than 0600 to start from: had the new file taken over the old one's mode, the
    // check below would see 0644.
    ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    // INPUT and OUTPUT are one path here, so the credentials have to be read before the
    // replacement takes their place.
    ASSERT_EQ(convert({"--force", "--passphrase-file", path("input.pass"), "--new-passphrase-file", path("new.pass"),
                       input, input}),
              convert_succeeded);
    struct stat status {};
    ASSERT_EQ(stat(input.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    PassphraseBuffer passphrase;
    std::snprintf(passphrase.text, sizeof passphrase.text, "%s", new_passphrase);
    EXPECT_TRUE(check_credentials(input.c_str(), passphrase, never_a_phrase).accepted());
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"credentials.pem", "empty.pass", "input.pass", "new.pass", "wrong.pass"}));
}

// Whether the checker accepts `file` with `phrase`, and its key is its
// certificate's.
bool accepted_with_own_certificate(const std::string& file, const char* phrase)
{
    PassphraseBuffer passphrase;
    std::snprintf(passphrase.text, sizeof passphrase.text, "%s", phrase);
    const CheckReport report = check_credentials(file.c_str(), passphrase, never_a_phrase);
    if (!report.accepted())
        return false;
    // The certificate's key, decoded in the converter's library context:
    // the checker's reads certificates, not their keys.
    const DefaultContext conversion(conversion_context());
    unsigned char* der = nullptr;
    const int length = i2d_X509(report.x509.get(), &der);
    const unsigned char* cursor = der;
    const X509Ptr certificate(length > 0 ? d2i_X509(nullptr, &cursor, length) : nullptr);
    OPENSSL_free(der);
    const std::string key = public_key_identity(report.private_key.get());
    return certificate && !key.empty() && public_key_identity(X509_get0_pubkey(certificate.get())) == key;
}

// The converter reads whatever the checker reads: every fixture the checker
// accepts with its own certificate converts, and the checker accepts the
// result with the new passphrase.
TEST_F(ConvertTest, EveryFileTheCheckerAcceptsWithItsOwnCertificateConverts)
{
    std::size_t accepted = 0;
    for (const std::string& name : test::folder_entries(test::fixtures_folder())) {
        const std::string input = test::fixture(name);
        if (!accepted_with_own_certificate(input, test::passphrase))
            continue;
        ++accepted;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = convert({"--passphrase-file", path("input.pass"), "--new-passphrase-file", path("new.pass"),
                                    input, path("out.pem")});
        const std::string errors = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, convert_succeeded) << name << ": " << errors;
        EXPECT_TRUE(status != convert_succeeded || accepted_with_own_certificate(path("out.pem"), new_passphrase))
            << name;
        static_cast<void>(std::remove(path("out.pem").c_str()));
    }
    EXPECT_GT(accepted, 0u);
    RecordProperty("accepted_with_own_certificate", static_cast<int>(accepted));
}

// Credentials inside the JSON systems hand them out in: the explainer names
// the form, for programs too, and the converter reads the key and
// certificates inside, saying what it took them out of.
struct WrappedCase {
    const char* file;
    const char* form;
    const char* taken_out;  // the converter's line, after "as it was meant: "
    std::size_t certificates;
};

std::ostream& operator<<(std::ostream& out, const WrappedCase& c) { return out << c.file; }

class WrappedCredentials : public ConvertTest, public ::testing::WithParamInterface<WrappedCase> {};

TEST_P(WrappedCredentials, AreNamedAndConverted)
{
    const WrappedCase& c = GetParam();
    const std::string input = test::fixture(c.file);
    const ExplainReport report = explain_file(input.c_str(), ExplainOptions{});
    EXPECT_FALSE(report.accepted);
    EXPECT_EQ(nlohmann::json::parse(to_json_line(report))["form"], c.form);
    EXPECT_NE(report.remedy.find("quorvane-convert reads it as it was meant"), std::string::npos) << report.remedy;
    EXPECT_EQ(report.reason.find("PRIVATE KEY-----"), std::string::npos) << report.reason;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = convert({"--unencrypted", input, path("out.pem")});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string wrote = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, convert_succeeded) << errors;
    EXPECT_EQ(errors, "quorvane-convert: read " + input + " as it was meant: " + c.taken_out + "\n");
    EXPECT_NE(wrote.find(std::to_string(c.certificates) + " certificate"), std::string::npos) << wrote;
    EXPECT_TRUE(accepted_with_own_certificate(path("out.pem"), ""));
}

constexpr char json_strings[] = "PEM text taken out of its JSON strings";
constexpr char json_base64[] = "base64 of PEM text taken out of JSON and decoded";
constexpr char yaml_base64[] = "base64 of PEM text taken out of YAML and decoded";

INSTANTIATE_TEST_SUITE_P(
    Forms, WrappedCredentials,
    ::testing::Values(WrappedCase{"wrapped-cfssl.json", "json_pem", json_strings, 1},
                      WrappedCase{"wrapped-vault.json", "json_pem", json_strings, 2},
                      WrappedCase{"wrapped-jq-without-r.json", "json_pem", json_strings, 1},
                      WrappedCase{"wrapped-traefik-acme.json", "json_base64_pem", json_base64, 2},
                      WrappedCase{"wrapped-kubernetes-secret.json", "json_base64_pem", json_base64, 2},
                      WrappedCase{"wrapped-kubernetes-secret.yaml", "kubernetes_secret_yaml", yaml_base64, 2}));

// A folder at OUTPUT is never replaced, even with --force, and nothing is
// left beside it.
TEST_F(ConvertTest, FailedRenameLeavesNoTemporaryFile)
{
    // `rename` does not put a plain file over a folder, not even an empty one, so giving `--force`
    // cannot make this run succeed.
    ASSERT_EQ(mkdir(path("out.pem").c_str(), 0700), 0);
    EXPECT_EQ(convert({"--force", "--passphrase-file", path("input.pass"), "--new-passphrase-file", path("new.pass"),
                       test::fixture("convert-bf-cbc.pem"), path("out.pem")}),
              convert_failed);
    // The `out.pem` in this list is the folder made above; a temporary file would be an extra
    // name.
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty.pass", "input.pass", "new.pass", "out.pem", "wrong.pass"}));
}

TEST_F(ConvertTest, PassphraseFileEndingInCarriageReturnIsTakenWithAWarning)
{
    write_text(path("crlf.pass"), std::string(new_passphrase) + "\r\n");
    ::testing::internal::CaptureStderr();
    const int status = convert({"--passphrase-file", path("input.pass"), "--new-passphrase-file", path("crlf.pass"),
                                test::fixture("convert-bf-cbc.pem"), path("out.pem")});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, convert_succeeded) << errors;
    const std::string file = path("crlf.pass");
    // Compared whole, so the warning has to be the only output on standard error, with the file's
    // path in both places.
    EXPECT_EQ(errors, "quorvane-convert: warning: the passphrase file " + file +
                          " ends its line in CR (a Windows line end); the CR is left out here, but Quorvane given "
                          "\"$(cat " +
                          file + ")\" keeps it and refuses the passphrase: save the file with Unix line ends\n");
    PassphraseBuffer passphrase;
    std::snprintf(passphrase.text, sizeof passphrase.text, "%s", new_passphrase);
    // Opening the result with the passphrase without its CR proves that the CR was really left
    // out, beyond what the warning says.
    EXPECT_TRUE(check_credentials(path("out.pem").c_str(), passphrase, never_a_phrase).accepted());
}

using test::encrypted_key_asking;
using test::encrypted_key_asking_scrypt;
using test::encrypted_key_with;
using test::write_pkcs12;
using test::write_pkcs12_mac_asking;
using test::write_pkcs8_pem;

// More iterations than the command runs: 10 minutes of work, were any done.
constexpr int hostile_iterations = 2'000'000'000;

struct IterationRefusal {
    const char* name;
    // What the refusal calls the part that asked for the count: the container's MAC or an
    // encrypted key.
    const char* what;
    // Returns void because GoogleTest's `ASSERT_` macros, which the makers use, can stand only in
    // such functions. The lambdas in the table capture nothing, so they convert to a plain
    // pointer.
    void (*make)(const std::string& path);
};

std::ostream& operator<<(std::ostream& out, const IterationRefusal& refusal) { return out << refusal.name; }

class ConvertIterationRefused : public ConvertTest, public ::testing::WithParamInterface<IterationRefusal> {};

TEST_P(ConvertIterationRefused, BeforeAnyDerivationNamingTheCountAndTheLimit)
{
    const std::string input = path("hostile");
    GetParam().make(input);
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    // With `--unencrypted` no new passphrase is needed, so the only derivation that could cost
    // time here is the one the input asks for.
    const int status = convert({"--unencrypted", "--passphrase-file", path("input.pass"), input, path("out.pem")});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, convert_failed);
    // The whole of standard error is compared, so both numbers have to be there: 2000000000 asked
    // for, 200 times the limit of 10000000.
    EXPECT_EQ(errors, "quorvane-convert: refusing " + input + ": its " + GetParam().what +
                          " asks for 2000000000 iterations, above the limit of 10000000 that no program's files "
                          "reach\n");
    // Five seconds of real time leaves room for a slow machine and is still far from the minutes
    // that the count itself would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty.pass", "hostile", "input.pass", "new.pass", "wrong.pass"}));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertIterationRefused,
    ::testing::Values(
        // The fixture's own container, its MAC's count raised.
        IterationRefusal{"pkcs12_mac", "MAC",
                         [](const std::string& path) { write_pkcs12_mac_asking(path, hostile_iterations); }},
        // A container without MAC, its key in the unencrypted contents.
        IterationRefusal{"pkcs12_key_bag", "encrypted key",
                         [](const std::string& path) {
                             STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
                             // The bag takes over the key, which is why the smart pointer releases
                             // it. A shrouded key bag holds the key in its encrypted form.
                             PKCS12_SAFEBAG* bag =
                                 PKCS12_SAFEBAG_create0_pkcs8(encrypted_key_asking(hostile_iterations).release());
                             // A push returns the new number of elements and 0 on failure, hence
                             // the comparison with 0.
                             ASSERT_TRUE(bags != nullptr && bag != nullptr && sk_PKCS12_SAFEBAG_push(bags, bag) > 0);
                             STACK_OF(PKCS7)* contents = sk_PKCS7_new_null();
                             // Packing encodes the bags into a new PKCS#7 structure, so they can
                             // be freed right after. The structure itself passes to `contents`.
                             ASSERT_TRUE(contents != nullptr && sk_PKCS7_push(contents, PKCS12_pack_p7data(bags)) > 0);
                             // `pop_free` frees the bags along with the stack; a plain free of the
                             // stack would leave them allocated.
                             sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                             // Encodes the contents into a container. No MAC is added afterwards,
                             // so the key's own count is the first one that the reader can meet.
                             Pkcs12Ptr container(PKCS12_add_safes(contents, 0));
                             sk_PKCS7_pop_free(contents, PKCS7_free);
                             ASSERT_TRUE(container);
                             write_pkcs12(path, container.get());
                         }},
        IterationRefusal{"pkcs8_pem", "encrypted key",
                         [](const std::string& path) {
                             BioPtr out(BIO_new_file(path.c_str(), "wb"));
                             // The temporary key lives until the end of the full expression, so
                             // `get` stays valid while it is written.
                             ASSERT_TRUE(out && PEM_write_bio_PKCS8(
                                                    out.get(), encrypted_key_asking(hostile_iterations).get()) == 1);
                         }},
        IterationRefusal{"pkcs8_der", "encrypted key",
                         [](const std::string& path) {
                             BioPtr out(BIO_new_file(path.c_str(), "wb"));
                             // The same key in bare DER, without PEM lines, so the limit is also
                             // tested where the form has to be told from the bytes.
                             ASSERT_TRUE(out &&
                                         i2d_PKCS8_bio(out.get(), encrypted_key_asking(hostile_iterations).get()) == 1);
                         }}),
    [](const ::testing::TestParamInfo<IterationRefusal>& info) { return std::string(info.param.name); });

// Runs the command in a child process whose CPU time is limited to
// `seconds` beyond what the child has already used: work the command should
// not do ends it with SIGXCPU. (A threadsafe death test's child runs the
// test from its start, making its inputs again, before it gets here.)
// Expects `status` and standard error matching `pattern`.
void expect_convert_within_cpu(rlim_t seconds, std::vector<std::string> arguments, int status,
                               const std::string& pattern)
{
    // In this style the child starts the test program anew instead of going on from a fork, which
    // is the sounder way when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&] {
        rusage usage{};
        static_cast<void>(getrusage(RUSAGE_SELF, &usage));
        // RLIMIT_CPU counts from the start of the process and in whole seconds, so what is already
        // used has to be added. With 1.4 s of user and 0.3 s of system time this gives 1 + 0 + 1 =
        // 2, and an allowance of 2 then sets the limit to 4.
        const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
        const rlimit limit{used + seconds, used + seconds};
        static_cast<void>(setrlimit(RLIMIT_CPU, &limit));
        // `EXPECT_EXIT` judges how the child ends, so the command's status has to become its exit
        // code. Moving the arguments is fine, as the lambda runs once.
        std::exit(ConvertTest::convert(std::move(arguments)));
    };
    // A child ended by a signal has no exit code and so fails `ExitedWithCode`, which is how too
    // much work shows. The pattern is a regular expression searched for in the child's standard
    // error.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(status), pattern);
}

struct DerivationRefusal {
    const char* name;
    void (*make)(const std::string& path);
    // Becomes part of a regular expression, so the stars in "N*r*p" are escaped in the table.
    const char* refusal;  // what the line says after "refusing INPUT: its "
};

std::ostream& operator<<(std::ostream& out, const DerivationRefusal& refusal) { return out << refusal.name; }

class ConvertDerivationRefused : public ConvertTest, public ::testing::WithParamInterface<DerivationRefusal> {};

// scrypt's cost, and a count OpenSSL would read as another, are refused
// before any try: each of these files costs minutes to an hour a try.
TEST_P(ConvertDerivationRefused, BeforeAnyTryWithinASecondOfCpu)
{
    const std::string input = path("hostile");
    GetParam().make(input);
    // The expression `[^\n]*` stands for the input's path, which would otherwise have its dots
    // read as wildcards. It cannot run past the line's end, so the refusal has to be on that same
    // line.
    expect_convert_within_cpu(
        2, (std::vector<std::string>{"--unencrypted", "--passphrase-file", path("input.pass"), input, path("out.pem")}),
        convert_failed, "quorvane-convert: refusing [^\n]*: its " + std::string(GetParam().refusal));
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty.pass", "hostile", "input.pass", "new.pass", "wrong.pass"}));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertDerivationRefused,
    ::testing::Values(
        DerivationRefusal{
            "scrypt_pkcs8_pem",
            [](const std::string& path) { write_pkcs8_pem(path, encrypted_key_asking_scrypt(65536, 2, 65000).get()); },
            "encrypted key asks for scrypt with N\\*r\\*p = 8519680000, above the limit of 4194304"},
        DerivationRefusal{"zero_count_pkcs8_pem",
                          [](const std::string& path) { write_pkcs8_pem(path, encrypted_key_asking(0).get()); },
                          "encrypted key gives an iteration count that is not a positive number"},
        DerivationRefusal{
            "negative_count_pkcs8_pem",
            [](const std::string& path) { write_pkcs8_pem(path, encrypted_key_asking(-2147483649LL).get()); },
            "encrypted key gives an iteration count that is not a positive number"},
        DerivationRefusal{"negative_count_pkcs12_mac",
                          [](const std::string& path) { write_pkcs12_mac_asking(path, -2147483649LL); },
                          "MAC gives an iteration count that is not a positive number"}),
    [](const ::testing::TestParamInfo<DerivationRefusal>& info) { return std::string(info.param.name); });

// A key under OpenSSL's own scrypt cost (N=16384, r=8, p=1) still converts.
TEST_F(ConvertTest, KeyUnderOpenSslsDefaultScryptCostConverts)
{
    ::testing::internal::CaptureStdout();
    // The cost is 16384 * 8 * 1 = 131072, a thirty-second of the limit of 4194304.
    const int status = convert(
        {"--unencrypted", "--passphrase-file", path("input.pass"), test::fixture("pkcs8-scrypt.pem"), path("out.pem")});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, convert_succeeded);
    // The removal has to succeed, which also shows that an output was written.
    EXPECT_EQ(std::remove(path("out.pem").c_str()), 0);
}

// A certificate whose name holds bytes that are not UTF-8 in a UTF8String,
// which OpenSSL 3 decodes only with the name's strings retagged, is written
// as it came: its bytes, and so its signature, are the authority's.
TEST_F(ConvertTest, CertificateWhoseNameIsNotUtf8IsWrittenAsItCame)
{
    const std::string input = test::fixture("reading-latin1-name.pem");
    ::testing::internal::CaptureStdout();
    const int status = convert({"--unencrypted", input, path("out.pem")});
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, convert_succeeded);
    const auto certificate_of = [](const std::string& text) {
        return text.substr(text.find("-----BEGIN CERTIFICATE-----"));
    };
    EXPECT_EQ(certificate_of(read_text(path("out.pem"))), certificate_of(read_text(input)));
}

// A key asking for the iteration limit exactly still converts. Made here
// by the openssl command, not kept among the fixtures: every passphrase any
// test tries on it costs a derivation at the limit.
TEST_F(ConvertTest, KeyAtTheIterationLimitConverts)
{
    const std::string plain = test::fixture("rsa-plain.pem");
    const std::string command =
        "openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 10000000 -passout pass:" + std::string(test::passphrase) +
        " -in '" + plain + "' -out '" + path("limit.pem") + "' && openssl x509 -in '" + plain + "' >> '" +
        path("limit.pem") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::testing::internal::CaptureStdout();
    const int status =
        convert({"--unencrypted", "--passphrase-file", path("input.pass"), path("limit.pem"), path("out.pem")});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, convert_succeeded);
}

// The keys after the one taken are not derived, and the line that passes
// them over says so. (The rule over several inputs, and the run's whole
// bound, are held in the reader's tests with a small bound; the real bound
// runs end to end in convert_output.py's work-bound.)
TEST_F(ConvertTest, KeysAfterTheOneTakenAreNotDerived)
{
#ifdef __SANITIZE_ADDRESS__
    // The bound is counted in CPU time, which the sanitizers' checks of
    // every copy the derivation makes would more than double.
    GTEST_SKIP() << "CPU-time bounds do not hold under AddressSanitizer";
#endif
    // Nine million iterations: just under the limit, about 3 s of CPU a try.
    const X509SigPtr costly = encrypted_key_asking(9'000'000);
    ASSERT_TRUE(costly);
    BioPtr text(BIO_new(BIO_s_mem()));
    for (int key = 0; key < 3; ++key)
        ASSERT_EQ(PEM_write_bio_PKCS8(text.get(), costly.get()), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(text.get(), &data);
    const std::string costly_keys(data, static_cast<std::size_t>(length));
    write_text(path("taken-first.pem"), read_text(test::fixture("convert-ec-p256.pem")) + costly_keys);
    expect_convert_within_cpu(2,
                              (std::vector<std::string>{"--unencrypted", "--passphrase-file", path("input.pass"),
                                                        path("taken-first.pem"), path("out.pem")}),
                              convert_succeeded,
                              "passed over the key block at line [0-9]+ \\(ENCRYPTED PRIVATE KEY\\): an earlier key "
                              "with its certificate is taken");
    static_cast<void>(std::remove(path("taken-first.pem").c_str()));
    static_cast<void>(std::remove(path("out.pem").c_str()));
}

// Thousands of keys and certificates, none of them matching, are matched
// in about linear time: one EC key repeated, and certificates of another.
TEST_F(ConvertTest, ManyKeysAndCertificatesAreMatchedInAboutLinearTime)
{
    // Only the key block is wanted; with the certificate of its own that the fixture may carry,
    // the key would match.
    const std::string key = pem_key_block_of(test::fixture("convert-ec-p256.pem"));
    // The new key is thrown away into `/dev/null`, and only its certificate comes back on standard
    // output.
    const std::string certificate =
        test::shell_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                           "-subj /CN=another -days 1 2>/dev/null");
    // The command's messages are discarded, so a failed `openssl` shows only as missing text here.
    ASSERT_NE(certificate.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    std::string text;
    // 2500 keys and 2500 certificates: comparing each with each would take 6.25 million
    // comparisons.
    for (int copy = 0; copy < 2500; ++copy)
        text += key + certificate;
    write_text(path("many.pem"), text);
    // Nothing matches, so the run has to go through the whole file before it can fail with this
    // message, and the 10 seconds cover that full search.
    expect_convert_within_cpu(10,
                              (std::vector<std::string>{"--unencrypted", "--passphrase-file", path("input.pass"),
                                                        path("many.pem"), path("out.pem")}),
                              convert_failed, "holds no certificate of its key");
    static_cast<void>(std::remove(path("many.pem").c_str()));
}

// Blocks each glued after a whole line piece of text (253 bytes), which the
// checker's reader cuts off and so finds the BEGIN after it, over the whole
// 4 MiB an input may have: framed in one pass, not one pass over the rest of
// the file a block.
TEST_F(ConvertTest, BlocksGluedAfterLongLinesAreReadInLinearTime)
{
    const std::string glued = std::string(253, 'x') + "-----BEGIN DATA-----\nAAAA\n-----END DATA-----\n";
    std::string text;
    while (text.size() + glued.size() < input_limit)
        text += glued;
    write_text(path("glued.pem"), text);
    expect_convert_within_cpu(2,
                              (std::vector<std::string>{"--unencrypted", "--passphrase-file", path("input.pass"),
                                                        path("glued.pem"), path("out.pem")}),
                              convert_failed, "glued.pem holds no private key");
    static_cast<void>(std::remove(path("glued.pem").c_str()));
}

// Labels reach standard error with their control characters escaped, as
// the explainer shows them.
TEST_F(ConvertTest, TextFromTheInputIsEscapedInItsLines)
{
    // Holds a terminal's title sequence, ESC to BEL, and then U+009B in UTF-8, a control character
    // above ASCII. The literal is split because a hex escape takes in all the hex digits that
    // follow: `\x9b2` would be read as one escape.
    const std::string hostile_label = "\x1b]0;title\x07\xc2\x9b"
                                      "2J PRIVATE KEY";
    // "AAAA" is valid base64 for three bytes that are no key. The block is therefore read and
    // passed over by name, which brings its label into standard error, and the usable key after it
    // lets the run succeed.
    write_text(path("hostile.pem"), "-----BEGIN " + hostile_label + "-----\nAAAA\n-----END " + hostile_label +
                                        "-----\n" + read_text(test::fixture("convert-ec-p256.pem")));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status =
        convert({"--unencrypted", "--passphrase-file", path("input.pass"), path("hostile.pem"), path("out.pem")});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, convert_succeeded) << errors;
    // OpenSSL's reader blanks C0 controls in labels itself; C1 ones pass.
    EXPECT_NE(errors.find("passed over the key block at line 1 ( ]0;title \\xC2\\x9B2J PRIVATE KEY)"),
              std::string::npos)
        << errors;
    // Looks at the whole of standard error, so a raw control byte in any line is found, not only
    // in the one checked above. Newlines are let through, as they end the lines.
    EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](char byte) {
        // Where `char` is signed, the bytes from 0x80 up are negative and would all count as below
        // 0x20, so the value is made unsigned first.
        const auto value = static_cast<unsigned char>(byte);
        return (value < 0x20 && value != '\n') || value == 0x7F || value == 0x9B;
    })) << errors;
    static_cast<void>(std::remove(path("hostile.pem").c_str()));
    static_cast<void>(std::remove(path("out.pem").c_str()));
}

// The explainer's advice and the conversion come from one choice: where the
// advice names the key quorvane-convert takes, the conversion takes that
// key; where it names none, it takes the key of the block that decided.
TEST_F(ConvertTest, TakesTheKeyTheExplainersAdviceNames)
{
    const struct {
        const char* name;
        std::vector<const char*> parts;  // fixtures, one after the other
        const char* taken;               // the key both name
    } cases[] = {
        {"first key does not open",
         {"two-keys-first-other-passphrase.pem"},
         "the key block at line 19 (RSA PRIVATE KEY)"},
        // Both keys open with their certificates: the first is taken, although
        // the tool refuses its form.
        {"first key in a refused form",
         {"pkcs8-pbes2-aes.pem", "rsa-aes-256-cbc.pem"},
         "the key block at line 1 (ENCRYPTED PRIVATE KEY)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        for (const char* part : c.parts)
            content += read_text(test::fixture(part));
        const std::string input = path("input.pem");
        write_text(input, content);
        // Explained with the same passphrase that the conversion reads from `input.pass`, so both
        // see the same keys open.
        const ExplainReport report = explain(input, test::passphrase);
        const std::string named = "quorvane-convert takes ";
        const std::size_t at = report.remedy.find(named);
        // Where the advice names no key, the block that decided the report is put in the same
        // words as the converter uses. Otherwise the text after the phrase is cut to the length of
        // the expected name, since the advice goes on behind it.
        const std::string advised =
            at == std::string::npos
                ? "the key block at line " + std::to_string(report.key.block_line) + " (" + report.key.label + ")"
                : report.remedy.substr(at + named.size(), std::strlen(c.taken));
        EXPECT_EQ(advised, c.taken) << report.remedy;

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = convert({"--unencrypted", "--passphrase-file", path("input.pass"), input, path("out.pem")});
        const std::string errors = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, convert_succeeded) << errors;
        // The converter's line has to name the same block by line and label as the advice did, so
        // a difference in the choice or in the counting of lines fails here.
        EXPECT_NE(errors.find(std::string("took ") + c.taken + ", with its certificate"), std::string::npos) << errors;
        // The next case writes to the same path without `--force` and would be refused if this
        // output stayed.
        static_cast<void>(std::remove(path("out.pem").c_str()));
    }
}

// Every allocation of a whole conversion, run as its main runs it, fails in
// turn: each run ends with one line and the failure status, and leaves
// neither OUTPUT nor a temporary file, however far it had come.
TEST_F(ConvertTest, RunningOutOfMemoryAnywhereEndsWithOneLineAndLeavesNothing)
{
    // A PKCS#12 container and a PEM key, so allocations fail in the reading of both forms.
    for (const char* input : {"convert-modern.p12", "convert-pkcs8-pbes2.pem"}) {
        std::vector<std::string> arguments = {"quorvane-convert",      "--passphrase-file", path("input.pass"),
                                              "--new-passphrase-file", path("new.pass"),    test::fixture(input),
                                              path("out.pem")};
        std::vector<char*> argv;
        // The pointers lead into the strings of `arguments`, which must not change while the runs
        // go on. They are made once, before the countdown starts.
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // Ends the list with the null pointer that a real `argv` has; the count passed on leaves
        // it out.
        argv.push_back(nullptr);
        const std::vector<std::string> before = entries();
        long out_of_memory = 0;
        long failing = 0;
        // Has no end condition of its own: each run lets one more allocation through than the
        // last, until one gets to its end and succeeds. A run that fails in an unexpected way ends
        // the test at the assertions below.
        for (;; ++failing) {
            // The main closes its output when it ends: a file of the run's own.
            std::FILE* output = std::tmpfile();
            ASSERT_NE(output, nullptr);
            ::testing::internal::CaptureStderr();
            // Set right before the run and switched off right after it, so that neither the
            // capture of standard error nor the strings of the checks meet the failure.
            allocations_until_failure = failing;
            const int status = run_companion(
                convert_companion, [&] { return run_convert(static_cast<int>(arguments.size()), argv.data()); },
                output);
            allocations_until_failure = -1;
            const std::string errors = ::testing::internal::GetCapturedStderr();
            if (status == convert_succeeded)
                break;
            // Names the input and the number of the allocation, with which a failing step can be
            // run again alone.
            const std::string where = std::string(input) + ", allocation " + std::to_string(failing) + ": " + errors;
            ASSERT_EQ(status, convert_failed) << where;
            ASSERT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << where;
            ASSERT_EQ(errors.rfind("quorvane-convert: ", 0), 0u) << where;
            // Checked after each run and not just at the end, so the allocation that left a file
            // behind is the one named.
            ASSERT_EQ(entries(), before) << where;
            // Other lines are allowed but not counted, as a failed allocation may be reported as
            // the failure of the step it happened in.
            if (errors == "quorvane-convert: out of memory\n")
                ++out_of_memory;
        }
        // The successful run adds one entry, its OUTPUT, and no more.
        EXPECT_EQ(entries().size(), before.size() + 1) << input;
        // More than half of the failures have to be reported as what they are: of 301, at least
        // 151. This also fails if no allocation was made to fail at all, as 0 is not greater than
        // 0.
        EXPECT_GT(out_of_memory, failing / 2) << input << ": " << failing << " allocations";
        // Clears the way for the second input, whose runs would otherwise be refused because
        // OUTPUT exists.
        ASSERT_EQ(std::remove(path("out.pem").c_str()), 0);
    }
}

// The bound is exactly ten million: a MAC asking for twice that is refused
// before any derivation, in far less processor time than one would take.
TEST_F(ConvertTest, MacAskingForTwiceTheBoundIsRefusedAtOnce)
{
    const std::string input = path("hostile.p12");
    write_pkcs12_mac_asking(input, 20'000'000);
    const std::clock_t started = std::clock();
    ::testing::internal::CaptureStderr();
    const int status = convert({"--unencrypted", "--passphrase-file", path("input.pass"), input, path("out.pem")});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, convert_failed);
    EXPECT_EQ(errors, "quorvane-convert: refusing " + input +
                          ": its MAC asks for 20000000 iterations, above the limit of 10000000 that no program's files "
                          "reach\n");
    // Half a second of processor time. At about 3 s for nine million iterations, as estimated
    // above, the twenty million asked for would take more than 6.
    EXPECT_LT(std::clock() - started, CLOCKS_PER_SEC / 2);
}

// An existing OUTPUT without --force ends the run before anything else: no
// passphrase file is read, no passphrase asked for.
TEST_F(ConvertTest, ExistingOutputWithoutForceIsRefusedFirst)
{
    const std::string output = path("out.pem");
    write_text(output, "an earlier file\n");
    // Each set of options has a trouble of its own that would show as another message, or as a
    // prompt, if it were reached. The one expected line in all four cases therefore proves that
    // OUTPUT is looked at first.
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"unreadable passphrase file", {"--passphrase-file", path("missing.pass")}},
        {"wrong passphrase file", {"--passphrase-file", path("wrong.pass"), "--new-passphrase-file", path("new.pass")}},
        {"empty new passphrase file",
         {"--passphrase-file", path("input.pass"), "--new-passphrase-file", path("empty.pass")}},
        {"passphrases to ask for", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.options;
        // These options do not include `--force`, and INPUT is a usable fixture, so the existing
        // OUTPUT is reason enough for the refusal.
        arguments.insert(arguments.end(), {test::fixture("convert-pkcs8-pbes2.pem"), output});
        ::testing::internal::CaptureStderr();
        const int status = convert(arguments);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "quorvane-convert: " + output + " exists; give --force to replace it\n");
        EXPECT_EQ(status, convert_failed);
        EXPECT_EQ(read_text(output), "an earlier file\n");
    }
}

// The text of `fixture` from its "-----BEGIN `label`-----" line through the
// END line that follows.
std::string block_text(const char* fixture, const std::string& label)
{
    const std::string text = read_text(test::fixture(fixture));
    // The label is matched together with "BEGIN " and the closing dashes, so "PRIVATE KEY" does
    // not find an "RSA PRIVATE KEY" block. If a fixture has several blocks of the label, the first
    // is taken.
    const std::size_t begin = text.find("-----BEGIN " + label + "-----\n");
    const std::string end_line = "-----END " + label + "-----\n";
    const std::size_t end = text.find(end_line, begin);
    // Both positions are tested before the cut, since `substr` throws for a start beyond the text.
    // The length runs from the BEGIN line to the end of the END line, newline included, so blocks
    // can be joined as they are.
    return begin == std::string::npos || end == std::string::npos ? std::string()
                                                                  : text.substr(begin, end + end_line.size() - begin);
}

// Files made of blocks of several fixtures: a key's own certificate is the
// first with its public key, whatever the algorithms; of two keys with their
// certificates the first is taken, with its chain only, and the other's
// certificate is named as left out.
struct ComposedInput {
    const char* name;
    // Written to the input in this order, which decides which key is the first and at what line
    // each block starts.
    std::vector<std::pair<const char*, const char*>> blocks;  // fixture, label
    std::vector<const char*> certificates;  // the fixtures whose first certificate follows the key; none: refused
    std::vector<std::string> errors;        // all of standard error, a line each, {input} for INPUT
};

std::ostream& operator<<(std::ostream& out, const ComposedInput& input) { return out << input.name; }

class ConvertComposedInput : public ConvertTest, public ::testing::WithParamInterface<ComposedInput> {};

std::vector<unsigned char> first_certificate_of(const char* fixture)
{
    for (const PemBlock& block : pem_blocks(test::fixture(fixture)))
        if (block.label == "CERTIFICATE")
            return block.data;
    // An empty result equals no block that holds data, so a fixture without a certificate fails
    // the comparison.
    return {};
}

TEST_P(ConvertComposedInput, TakesTheFirstKeyWithTheCertificateOfItsPublicKey)
{
    const ComposedInput& composed = GetParam();
    std::string text;
    for (const auto& [fixture, label] : composed.blocks) {
        const std::string block = block_text(fixture, label);
        // A label the fixture lacks stops the test, which would otherwise go on with a shorter
        // input than the case describes.
        ASSERT_NE(block, "") << fixture << " " << label;
        text += block;
    }
    const std::string input = path("composed.pem");
    write_text(input, text);
    ::testing::internal::CaptureStderr();
    const int status = convert(
        {"--passphrase-file", path("input.pass"), "--new-passphrase-file", path("new.pass"), input, path("out.pem")});
    std::string expected_errors;
    // Taken by value, since the placeholder is replaced in it and the table must stay as it is.
    for (std::string error : composed.errors) {
        const std::size_t named = error.find("{input}");
        // 7 is the length of "{input}". A line without the placeholder is used unchanged.
        if (named != std::string::npos)
            error.replace(named, 7, input);
        expected_errors += "quorvane-convert: " + error + "\n";
    }
    // Compared before the status is looked at, as a whole: a case with no errors listed expects
    // silence.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_errors);
    if (composed.certificates.empty()) {
        EXPECT_EQ(status, convert_failed);
        EXPECT_EQ(entries(),
                  (std::vector<std::string>{"composed.pem", "empty.pass", "input.pass", "new.pass", "wrong.pass"}));
        return;
    }
    ASSERT_EQ(status, convert_succeeded);
    const std::vector<PemBlock> blocks = pem_blocks(path("out.pem"));
    // An exact count, so a certificate reported as left out cannot be in the output as well.
    ASSERT_EQ(blocks.size(), composed.certificates.size() + 1);
    for (std::size_t index = 0; index < composed.certificates.size(); ++index)
        EXPECT_EQ(blocks[index + 1].data, first_certificate_of(composed.certificates[index]))
            << "certificate " << index;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertComposedInput,
    ::testing::Values(ComposedInput{"ec_key_with_only_an_rsa_certificate",
                                    {{"ec-plain.pem", "EC PRIVATE KEY"}, {rsa_certificate, "CERTIFICATE"}},
                                    {},
                                    {"{input} holds no certificate of its key; Quorvane needs one"}},
                      // Two certificates of the key, an expired one first: the first is its own.
                      ComposedInput{"two_certificates_of_the_key",
                                    {{"rsa-plain.pem", "RSA PRIVATE KEY"},
                                     {"expired-certificate.pem", "CERTIFICATE"},
                                     {"rsa-plain.pem", "CERTIFICATE"}},
                                    {"expired-certificate.pem", "rsa-plain.pem"},
                                    {}},
                      ComposedInput{
                          "rsa_key_and_certificate_then_ec_key_and_certificate",
                          {{"rsa-plain.pem", "RSA PRIVATE KEY"},
                           {"rsa-plain.pem", "CERTIFICATE"},
                           {"convert-ec-p256.pem", "PRIVATE KEY"},
                           {ec_certificate, "CERTIFICATE"}},
                          {"rsa-plain.pem"},
                          {"took the key block at line 1 (RSA PRIVATE KEY), with its certificate",
                           "passed over the key block at line 28 (PRIVATE KEY): an earlier key with its certificate is "
                           "taken",
                           "left out the certificate \"/CN=quorvane-convert-ec\": it is not in the chain of the key "
                           "taken"}},
                      // A key of an algorithm Quorvane refuses, with its certificate,
                      // does not end the search, nor the tries of the keys after it.
                      ComposedInput{"ed25519_key_and_certificate_then_rsa_key_and_certificate",
                                    {{"convert-ed25519.pem", "PRIVATE KEY"},
                                     {"convert-ed25519.pem", "CERTIFICATE"},
                                     {"rsa-aes-256-cbc.pem", "RSA PRIVATE KEY"},
                                     {"rsa-aes-256-cbc.pem", "CERTIFICATE"}},
                                    {"rsa-aes-256-cbc.pem"},
                                    {"passed over the key block at line 1 (PRIVATE KEY): Quorvane does not accept "
                                     "ED25519 keys",
                                     "took the key block at line 14 (RSA PRIVATE KEY), with its certificate",
                                     "left out the certificate \"/CN=quorvane-convert-ed25519\": it is not in the "
                                     "chain of the key taken"}}),
    [](const ::testing::TestParamInfo<ComposedInput>& info) { return std::string(info.param.name); });

// The inputs named together in a refusal take a verb that agrees with them.
TEST_F(ConvertTest, InputsWithoutTheKeysCertificateAreNamedWithAVerbThatAgrees)
{
    const std::string key = path("key.pem");
    const std::string chain = path("chain.pem");
    const std::string other = path("other.pem");
    write_text(key, block_text("ec-plain.pem", "EC PRIVATE KEY"));
    write_text(chain, block_text(ca_certificate, "CERTIFICATE"));
    write_text(other, block_text(rsa_certificate, "CERTIFICATE"));
    const struct {
        std::vector<std::string> inputs;
        std::string line;
    } cases[] = {
        {{key}, key + " holds no certificate"},
        {{key, other}, key + " and " + other + " hold no certificate"},
        {{key, chain, other}, key + ", " + chain + " and " + other + " hold no certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> arguments = {"--unencrypted"};
        arguments.insert(arguments.end(), c.inputs.begin(), c.inputs.end());
        arguments.push_back(path("out.pem"));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(convert(arguments), convert_failed);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "quorvane-convert: " + c.line + " of its key; Quorvane needs one\n");
    }
}
}  // namespace
}  // namespace quorvane

// The input reader on its own: what it makes of each form, with and without
// a passphrase, the limits it holds derivations to before any runs, and a
// traditional key that opens only with the tool's cut of the passphrase.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "companion/hostile_keys.h"
#include "fixtures.h"
#include "folder_test.h"
#include "input_reader.h"
#include "openssl_library.h"
#include "passphrase_input.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::write_text;

enum class Given { none, right, wrong, no_terminal };

// The passphrase a read is given: none at all (the file is only
// described), the fixtures' own, another, or a source with nothing to give.
std::unique_ptr<PassphraseSource> source_for(Given given, const std::string& text = test::passphrase)
{
    if (given == Given::none)
        return nullptr;
    auto source = std::make_unique<PassphraseSource>();
    if (given == Given::no_terminal)
        return source;
    std::snprintf(source->phrase.text, sizeof source->phrase.text, "%s",
                  given == Given::right ? text.c_str() : test::other_passphrase);
    source->state = PassphraseState::from_file;
    return source;
}

class InputReaderTest : public test::FolderTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(initialise_library());
        FolderTest::SetUp();
    }
};

struct FormCase {
    const char* name;
    const char* file;  // a fixture, or a file the test writes
    Given given;
    FileForm form;
    std::size_t keys;
    std::size_t keys_not_opened;
    std::size_t certificates;
    InputError failure;
};

std::ostream& operator<<(std::ostream& out, const FormCase& c) { return out << c.name; }

class InputForms : public InputReaderTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(InputForms, ReadsWhatTheFormHoldsAndOpensOnlyWithAPassphrase)
{
    const FormCase& c = GetParam();
    write_text(path("empty"), "");
    write_text(path("text"), "neither a key nor a certificate\n");
    const std::string file = c.file[0] == '/' ? path(c.file + 1) : test::fixture(c.file);
    const auto source = source_for(c.given);
    const InputContents input = read_input_file(file.c_str(), source.get());
    EXPECT_EQ(input.form, c.form);
    EXPECT_EQ(input.keys.size(), c.keys);
    EXPECT_EQ(input.keys_not_opened.size(), c.keys_not_opened);
    EXPECT_EQ(input.certificates.size(), c.certificates);
    EXPECT_EQ(input.failure.cause, c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InputForms,
    ::testing::Values(
        FormCase{"plain_key_described", "rsa-plain.pem", Given::none, FileForm::pem, 1, 0, 1, InputError::none},
        FormCase{"encrypted_key_described", "rsa-aes-256-cbc.pem", Given::none, FileForm::pem, 0, 0, 1,
                 InputError::none},
        FormCase{"encrypted_key_opened", "rsa-aes-256-cbc.pem", Given::right, FileForm::pem, 1, 0, 1, InputError::none},
        FormCase{"encrypted_key_wrong_passphrase", "rsa-aes-256-cbc.pem", Given::wrong, FileForm::pem, 0, 1, 1,
                 InputError::wrong_passphrase},
        FormCase{"encrypted_key_no_terminal", "rsa-aes-256-cbc.pem", Given::no_terminal, FileForm::pem, 0, 1, 1,
                 InputError::passphrase_needed},
        FormCase{"pkcs8_encrypted_opened", "pkcs8-pbes2-aes.pem", Given::right, FileForm::pem, 1, 0, 1,
                 InputError::none},
        FormCase{"der_key", "input-key.der", Given::right, FileForm::der_key, 1, 0, 0, InputError::none},
        FormCase{"der_certificate", "input-certificate.der", Given::right, FileForm::der_certificate, 0, 0, 1,
                 InputError::no_key},
        FormCase{"pkcs12_opened", "convert-modern.p12", Given::right, FileForm::pkcs12, 1, 0, 2, InputError::none},
        FormCase{"pkcs12_wrong_passphrase", "convert-modern.p12", Given::wrong, FileForm::pkcs12, 0, 0, 0,
                 InputError::wrong_pkcs12_passphrase},
        FormCase{"pkcs12_without_mac", "input-no-mac.p12", Given::right, FileForm::pkcs12, 1, 0, 1, InputError::none},
        FormCase{"pkcs12_armoured", "input-armoured.p12.pem", Given::right, FileForm::pkcs12_armoured, 1, 0, 1,
                 InputError::none},
        FormCase{"pkcs12_three_keys", "input-three-keys.p12", Given::right, FileForm::pkcs12, 3, 0, 3,
                 InputError::none},
        FormCase{"scrypt_over_openssls_memory_cap", "pkcs8-scrypt-64-mib.pem", Given::right, FileForm::pem, 1, 0, 1,
                 InputError::none},
        FormCase{"pbes2_cipher_this_openssl_lacks", "pkcs8-pbes2-aes-256-gcm.pem", Given::right, FileForm::pem, 0, 1, 1,
                 InputError::cipher_unavailable},
        FormCase{"key_openssl_cannot_read", "pkcs8-rsa-pss-parameters.pem", Given::none, FileForm::pem, 0, 1, 1,
                 InputError::none},
        FormCase{"pkcs12_key_in_a_nested_bag", "pkcs12-nested-key.p12", Given::right, FileForm::pkcs12, 1, 0, 1,
                 InputError::none},
        FormCase{"pkcs12_pbmac1", "pkcs12-pbmac1.p12", Given::right, FileForm::pkcs12, 0, 0, 0,
                 InputError::pkcs12_mac_unsupported},
        FormCase{"pkcs1_under_the_pkcs8_label", "pkcs1-under-pkcs8-label.pem", Given::none, FileForm::pem, 1, 0, 1,
                 InputError::none},
        FormCase{"empty_file", "/empty", Given::right, FileForm::empty, 0, 0, 0, InputError::not_credentials},
        FormCase{"text_of_no_form", "/text", Given::right, FileForm::unknown, 0, 0, 0, InputError::not_credentials}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Every count a file asks for is held to its limit before the passphrase is
// tried: the refusal names what asked and how much, and costs no
// derivation. (The whole read's bound is held in the converter's tests.)
TEST_F(InputReaderTest, DerivationsOverTheirLimitsAreRefusedBeforeAnyRuns)
{
    test::write_pkcs8_pem(path("pbkdf2"), test::encrypted_key_asking(2'000'000'000).get());
    test::write_pkcs8_pem(path("negative"), test::encrypted_key_asking(-1).get());
    test::write_pkcs8_pem(path("scrypt"), test::encrypted_key_asking_scrypt(65536, 2, 65000).get());
    test::write_pkcs12_mac_asking(path("mac"), 20'000'000);
    const struct {
        const char* file;
        InputError cause;
        long long iterations;
    } cases[] = {
        {"pbkdf2", InputError::too_many_iterations, 2'000'000'000},
        {"negative", InputError::unusable_iteration_count, -1},
        {"scrypt", InputError::scrypt_too_costly, 65536LL * 2 * 65000},
        {"mac", InputError::too_many_iterations, 20'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto source = source_for(Given::right);
        const std::clock_t started = std::clock();
        const InputContents input = read_input_file(path(c.file).c_str(), source.get());
        const InputFailure& failure = input.failure.failed() || input.keys_not_opened.empty()
                                          ? input.failure
                                          : input.keys_not_opened.back().failure;
        EXPECT_EQ(failure.cause, c.cause);
        if (c.cause != InputError::unusable_iteration_count) {
            EXPECT_EQ(failure.iterations, c.iterations);
        }
        EXPECT_TRUE(input.keys.empty());
        EXPECT_LT(std::clock() - started, CLOCKS_PER_SEC / 2);
    }
}

// Derivation work is one budget for the whole run over every INPUT, and no
// key is derived once a key has opened with its certificate, wherever that
// certificate is: held here with a small budget, of keys that cost little.
struct WorkCase {
    const char* name;
    std::vector<std::vector<const char*>> inputs;  // each file's parts: "costly", or a fixture's blocks
    std::size_t keys;
    std::vector<InputError> not_opened;  // in order
};

std::ostream& operator<<(std::ostream& out, const WorkCase& c) { return out << c.name; }

class DerivationWork : public InputReaderTest, public ::testing::WithParamInterface<WorkCase> {};

// Each costly key asks for a thousand iterations (and never opens); the run
// may spend two and a half thousand.
constexpr long long costly_key_iterations = 1000;
constexpr long long small_work_limit = 2500;

TEST_P(DerivationWork, IsOneBudgetForTheRunAndStopsOnceTheAnswerIsKnown)
{
    const WorkCase& c = GetParam();
    test::write_pkcs8_pem(path("costly.pem"), test::encrypted_key_asking(costly_key_iterations).get());
    const std::string costly = test::read_text(path("costly.pem"));
    std::vector<std::string> files;
    for (const std::vector<const char*>& parts : c.inputs) {
        std::string text;
        for (const char* part : parts)
            text += std::string(part) == "costly" ? costly : test::read_text(test::fixture(part));
        files.push_back(path("input" + std::to_string(files.size()) + ".pem"));
        write_text(files.back(), text);
    }
    std::vector<const char*> paths;
    for (const std::string& file : files)
        paths.push_back(file.c_str());
    const auto source = source_for(Given::right);
    const InputsRead read = read_input_files(paths, *source, small_work_limit);
    const InputContents& input = read.input;
    EXPECT_EQ(input.keys.size(), c.keys);
    std::vector<InputError> not_opened;
    for (const KeyNotOpened& key : input.keys_not_opened)
        not_opened.push_back(key.failure.cause);
    EXPECT_EQ(not_opened, c.not_opened);
}

constexpr InputError wrong = InputError::wrong_passphrase;
constexpr InputError over_budget = InputError::too_much_work;
constexpr InputError not_tried = InputError::not_tried;

INSTANTIATE_TEST_SUITE_P(Runs, DerivationWork,
                         ::testing::Values(WorkCase{"usable_key_first",
                                                    {{"convert-ec-p256.pem", "costly", "costly", "costly"}},
                                                    1,
                                                    {not_tried, not_tried, not_tried}},
                                           WorkCase{"budget_spent_before_the_usable_key",
                                                    {{"costly", "costly", "costly", "costly", "convert-ec-p256.pem"}},
                                                    1,
                                                    {wrong, wrong, over_budget, over_budget}},
                                           WorkCase{
                                               "budget_shared_by_the_inputs",
                                               {{"costly", "costly"}, {"costly", "costly"}, {"convert-ec-p256.pem"}},
                                               1,
                                               {wrong, wrong, over_budget, over_budget}},
                                           WorkCase{"usable_key_in_an_earlier_input",
                                                    {{"convert-ec-p256.pem"}, {"costly", "costly"}},
                                                    1,
                                                    {not_tried, not_tried}},
                                           WorkCase{"certificate_in_a_later_input",
                                                    {{"key-only.pem"}, {"costly", "certificate-only.pem"}},
                                                    1,
                                                    {not_tried}}),
                         [](const ::testing::TestParamInfo<WorkCase>& info) { return std::string(info.param.name); });

// Without a MAC, the part that proves the password is kept for the read,
// not decrypted again: one derivation for a file whose only protected part
// is its key, as the openssl command needs.
TEST_F(InputReaderTest, MacLessPkcs12DerivesEachPartOnce)
{
    constexpr long long iterations_a_part = 2048;
    const std::string file = test::fixture("input-no-mac.p12");
    const std::vector<const char*> paths = {file.c_str()};
    const auto source = source_for(Given::right);
    const InputsRead read = read_input_files(paths, *source, iterations_a_part);
    const InputContents& input = read.input;
    EXPECT_EQ(input.failure.cause, InputError::none);
    EXPECT_EQ(input.keys.size(), 1u);
    EXPECT_TRUE(input.keys_not_opened.empty());
}

// A traditional key is tried with the passphrase whole, then with the
// tool's cut of it; only the second is said, since it is what the tool
// would take too.
TEST_F(InputReaderTest, TraditionalKeyIsTriedWholeThenCut)
{
    const struct {
        const char* file;
        std::size_t passphrase_length;
        bool opened;
        bool cut;
    } cases[] = {
        {"input-cut-passphrase.pem", 1100, true, true},
        {"input-cut-passphrase.pem", passphrase_capacity, true, false},
        {"input-cut-passphrase.pem", 1023, false, false},
        {"rsa-aes-128-cbc-1025-byte-passphrase.pem", 1025, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " with " + std::to_string(c.passphrase_length) + " bytes");
        const auto source = source_for(Given::right, test::long_passphrase(c.passphrase_length));
        const InputContents input = read_input_file(test::fixture(c.file).c_str(), source.get());
        ASSERT_EQ(input.keys.size(), c.opened ? 1u : 0u);
        if (c.opened) {
            EXPECT_EQ(input.keys.front().opened_with_cut_passphrase, c.cut);
        }
    }
}

void free_bags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Releaser<free_bags>>;

// The bags of `file`'s unencrypted contents, taken out of it.
BagStackPtr plain_bags(const std::string& file)
{
    const BioPtr in(BIO_new_file(file.c_str(), "rb"));
    const Pkcs12Ptr container(in ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
    STACK_OF(PKCS7)* contents = container ? PKCS12_unpack_authsafes(container.get()) : nullptr;
    BagStackPtr bags(sk_PKCS12_SAFEBAG_new_null());
    for (int index = 0; index < sk_PKCS7_num(contents); ++index) {
        STACK_OF(PKCS12_SAFEBAG)* found = PKCS12_unpack_p7data(sk_PKCS7_value(contents, index));
        while (sk_PKCS12_SAFEBAG_num(found) > 0)
            sk_PKCS12_SAFEBAG_push(bags.get(), sk_PKCS12_SAFEBAG_shift(found));
        sk_PKCS12_SAFEBAG_free(found);
    }
    sk_PKCS7_pop_free(contents, PKCS7_free);
    return bags;
}

// Without a MAC, nothing checks a PKCS#12 password but its protected parts:
// it is the one that opens any of them, so a damaged first key leaves the
// next one readable.
TEST_F(InputReaderTest, MacLessPkcs12WithADamagedFirstKeyOpensTheNext)
{
    const std::string commands =
        "cd '" + folder +
        "' && for n in 1 2; do openssl req -x509 -newkey rsa:1024 -nodes -keyout k$n.pem -out c$n.pem -subj /CN=k$n "
        "-days 1 && openssl pkcs12 -export -nomac -certpbe NONE -inkey k$n.pem -in c$n.pem -passout pass:" +
        test::passphrase + " -out $n.p12 || exit 1; done >/dev/null 2>&1";
    ASSERT_EQ(std::system(commands.c_str()), 0);
    BagStackPtr bags = plain_bags(path("1.p12"));
    BagStackPtr second = plain_bags(path("2.p12"));
    while (sk_PKCS12_SAFEBAG_num(second.get()) > 0)
        sk_PKCS12_SAFEBAG_push(bags.get(), sk_PKCS12_SAFEBAG_shift(second.get()));
    // The first key's padding made wrong, whatever the key: its last byte is
    // the one before it in the cipher text, in CBC, and a flip of 0x5a makes
    // it no padding length.
    const PKCS12_SAFEBAG* first_key = nullptr;
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags.get()) && first_key == nullptr; ++index)
        if (PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags.get(), index)) == NID_pkcs8ShroudedKeyBag)
            first_key = sk_PKCS12_SAFEBAG_value(bags.get(), index);
    ASSERT_NE(first_key, nullptr);
    const ASN1_OCTET_STRING* encrypted = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(first_key), nullptr, &encrypted);
    ASSERT_GT(ASN1_STRING_length(encrypted), 32);
    auto* bytes = const_cast<unsigned char*>(ASN1_STRING_get0_data(encrypted));
    bytes[ASN1_STRING_length(encrypted) - 17] ^= 0x5a;

    STACK_OF(PKCS7)* contents = sk_PKCS7_new_null();
    ASSERT_TRUE(contents != nullptr && sk_PKCS7_push(contents, PKCS12_pack_p7data(bags.get())) > 0);
    const Pkcs12Ptr container(PKCS12_add_safes(contents, 0));
    sk_PKCS7_pop_free(contents, PKCS7_free);
    ASSERT_TRUE(container);
    test::write_pkcs12(path("both.p12"), container.get());

    const auto source = source_for(Given::right);
    const InputContents input = read_input_file(path("both.p12").c_str(), source.get());
    EXPECT_EQ(input.failure.cause, InputError::none);
    EXPECT_FALSE(input.mac_present);
    ASSERT_EQ(input.keys.size(), 1u);
    EXPECT_EQ(input.keys.front().origin, "key 2 of the PKCS#12 contents");
    ASSERT_EQ(input.keys_not_opened.size(), 1u);
    EXPECT_EQ(input.keys_not_opened.front().failure.cause, InputError::pkcs12_unreadable);
    EXPECT_EQ(input.certificates.size(), 2u);
}

}  // namespace
}  // namespace quorvane

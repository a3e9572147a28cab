// The tool's words, written out here byte for byte rather than taken from
// its message table, so that a changed text shows as a failure.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "driver.h"
#include "fixtures.h"
#include "messages.h"
#include "policy.h"

namespace quorvane {
namespace {

void no_wait(unsigned) {}

std::string error_output_of(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    run_check(static_cast<int>(arguments.size()), argv.data(), no_wait);
    return testing::internal::GetCapturedStderr();
}

std::string banner()
{
    return std::string("\n\nQuorvane by Ostrevil\n"
                       "Questo prodotto e' ampiamente basato sulla libreria OpenSSL:\n"
                       "\t") +
           OpenSSL_version(OPENSSL_VERSION) + "\n\n";
}

struct TextCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) { return out << c.name; }

class ToolWrites : public ::testing::TestWithParam<TextCase> {};

TEST_P(ToolWrites, ExactlyTheseBytes) { EXPECT_EQ(error_output_of(GetParam().arguments), GetParam().expected); }

const TextCase text_cases[] = {
    {"usage", {"Quorvane"}, "usage: Quorvane certfile passphrase\n"},
    {"success", {"Quorvane", test::fixture("rsa-plain.pem"), ""}, banner()},
    {"missing_file",
     {"Quorvane", test::fixture("no-such-file.pem"), ""},
     banner() + "ERRORE: impossibile accedere al certificato PEM\n"
                "ERRORE: impossibile recuperare la chiave privata dal certificato PEM\n"
                "ERRORE: impossibile caricare la chiave privata\n"},
    {"no_certificate",
     {"Quorvane", test::fixture("key-only.pem"), test::passphrase},
     banner() + "ERRORE: impossibile recuperare il certificato PEM\n"
                "ERRORE: impossibile caricare il certificato\n"},
};

INSTANTIATE_TEST_SUITE_P(Runs, ToolWrites, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The console prompt's texts reach the terminal, which the end-to-end run
// under a pseudo-terminal reads; here they are held to their words.
TEST(PromptTexts, AreTheseWords)
{
    EXPECT_STREQ(pem_passphrase_prompt, "Enter PEM pass phrase:");
    char line[128];
    std::snprintf(line, sizeof line, message::phrase_too_short_format, prompted_passphrase_min_length);
    EXPECT_STREQ(line, "phrase is too short, needs to be at least 4 chars\n");
}

}  // namespace
}  // namespace quorvane

// The tool's words, byte for byte as tests/expected/checker_texts.txt writes
// them rather than taken from its message table, so that a changed text
// shows as a failure.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "expected_texts.h"
#include "fixtures.h"
#include "messages.h"
#include "policy.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::expected_text;

void no_wait(unsigned) {}

std::string error_output_of(std::vector<std::string> arguments)
{
    std::vector<char*> argv = test::argv_of(arguments);
    testing::internal::CaptureStderr();
    run_check(static_cast<int>(arguments.size()), argv.data(), no_wait);
    return testing::internal::GetCapturedStderr();
}

struct TextCase {
    const char* name;
    std::vector<std::string> arguments;
    bool banner;
    // The names of the texts written after the banner, in their order.
    std::vector<const char*> texts;
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) { return out << c.name; }

class ToolWrites : public ::testing::TestWithParam<TextCase> {};

TEST_P(ToolWrites, ExactlyTheseBytes)
{
    std::string expected = GetParam().banner ? test::expected_banner() : "";
    for (const char* text : GetParam().texts)
        expected += expected_text(text);
    EXPECT_EQ(error_output_of(GetParam().arguments), expected);
}

const TextCase text_cases[] = {
    {"usage", {"Quorvane"}, false, {"usage"}},
    {"success", {"Quorvane", test::fixture("rsa-plain.pem"), ""}, true, {}},
    {"missing_file",
     {"Quorvane", test::fixture("no-such-file.pem"), ""},
     true,
     {"cannot_open_file", "no_key_in_file", "key_not_loaded"}},
    {"no_certificate",
     {"Quorvane", test::fixture("key-only.pem"), test::passphrase},
     true,
     {"no_certificate_in_file", "certificate_not_loaded"}},
};

INSTANTIATE_TEST_SUITE_P(Runs, ToolWrites, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The console prompt's texts reach the terminal, which the end-to-end run
// under a pseudo-terminal reads; here they are held to their words.
TEST(PromptTexts, AreTheseWords)
{
    EXPECT_EQ(pem_passphrase_prompt, expected_text("certificate_prompt"));
    char line[128];
    std::snprintf(line, sizeof line, message::phrase_too_short_format, prompted_passphrase_min_length);
    EXPECT_EQ(line, expected_text("phrase_too_short"));
}

}  // namespace
}  // namespace quorvane

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "fixtures.h"
#include "messages.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::fixture;

// Stands in for the pause: it leaves a mark in the error stream, so a test
// sees both that the pause came and what was written after it.
void mark_wait(unsigned milliseconds) { std::fprintf(stderr, "<wait %u>", milliseconds); }

using test::banner;

std::string lines(std::initializer_list<const char*> texts)
{
    std::string joined;
    for (const char* text : texts)
        joined += std::string(text) + "\n";
    return joined;
}

struct RunResult {
    std::string error_output;
    std::string standard_output;
    int status;
};

RunResult run_tool(std::vector<std::string> arguments)
{
    std::vector<char*> argv = test::argv_of(arguments);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int status = run_check(static_cast<int>(arguments.size()), argv.data(), mark_wait);
    return {testing::internal::GetCapturedStderr(), testing::internal::GetCapturedStdout(), status};
}

const std::string wait_mark = "<wait 5000>";

struct DriverCase {
    std::vector<std::string> arguments;
    std::string expected_after_banner;  // banner omitted for a wrong command line
    int status;
};

std::ostream& operator<<(std::ostream& out, const DriverCase& c)
{
    for (const std::string& argument : c.arguments)
        out << '[' << argument.substr(argument.rfind('/') + 1) << ']';
    return out;
}

class Driver : public ::testing::TestWithParam<DriverCase> {};

const std::string usage_only = lines({message::usage}) + wait_mark;

const DriverCase driver_cases[] = {
    {{"Quorvane"}, usage_only, 1},
    {{"Quorvane", fixture("rsa-plain.pem")}, usage_only, 1},
    {{"Quorvane", fixture("rsa-plain.pem"), "x", "y"}, usage_only, 1},
    {{"Quorvane", fixture("rsa-plain.pem"), ""}, "", 0},
    {{"Quorvane", fixture("rsa-aes-256-cbc.pem"), test::passphrase}, "", 0},
    {{"Quorvane", fixture("mismatched-certificate.pem"), test::passphrase}, "", 0},
    {{"Quorvane", fixture("expired-certificate.pem"), test::passphrase}, "", 0},
    {{"Quorvane", fixture("no-such-file.pem"), test::passphrase},
     lines({message::cannot_open_file, message::no_key_in_file, message::key_not_loaded}) + wait_mark,
     1},
    {{"Quorvane", fixture("certificate-only.pem"), test::passphrase},
     lines({message::no_key_in_file, message::key_not_loaded}) + wait_mark,
     1},
    {{"Quorvane", fixture("rsa-aes-256-cbc.pem"), test::other_passphrase},
     lines({message::no_key_in_file, message::key_not_loaded}) + wait_mark,
     1},
    {{"Quorvane", fixture("rsa-aes-256-cbc.pem"), ""},
     lines({message::no_key_in_file, message::key_not_loaded}) + wait_mark,
     1},
    {{"Quorvane", fixture("key-only.pem"), test::passphrase},
     lines({message::no_certificate_in_file, message::certificate_not_loaded}) + wait_mark,
     1},
    {{"Quorvane", fixture("trusted-certificate.pem"), test::passphrase},
     lines({message::no_certificate_in_file, message::certificate_not_loaded}) + wait_mark,
     1},
};

TEST_P(Driver, WritesTheExactLinesAndWaitsLastAfterAFailure)
{
    const DriverCase& c = GetParam();
    const RunResult result = run_tool(c.arguments);
    const std::string expected = c.arguments.size() == 3 ? banner() + c.expected_after_banner : c.expected_after_banner;
    EXPECT_EQ(result.error_output, expected);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, Driver, ::testing::ValuesIn(driver_cases));

TEST(DriverArguments, PassphraseIsBlankedInTheArgumentVector)
{
    std::string program = "Quorvane";
    std::string certfile = fixture("rsa-aes-256-cbc.pem");
    std::string passphrase = test::passphrase;
    char* argv[] = {program.data(), certfile.data(), passphrase.data(), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_check(3, argv, mark_wait), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(passphrase, std::string(passphrase.size(), '\0'));
    EXPECT_EQ(certfile, fixture("rsa-aes-256-cbc.pem"));
}

// Only the first 1024 bytes of a passphrase are used, but the whole of the
// argument is blanked.
TEST(DriverArguments, LongPassphraseIsBlankedWhole)
{
    std::string program = "Quorvane";
    std::string certfile = fixture("rsa-long-passphrase.pem");
    std::string passphrase;
    for (std::size_t i = 0; i < 1028; ++i)
        passphrase += static_cast<char>(0x21 + i % 90);
    char* argv[] = {program.data(), certfile.data(), passphrase.data(), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_check(3, argv, mark_wait), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(passphrase, std::string(passphrase.size(), '\0'));
}

}  // namespace
}  // namespace quorvane

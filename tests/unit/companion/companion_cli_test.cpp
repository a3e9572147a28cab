#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "command_run.h"
#include "companion_cli.h"
#include "convert.h"
#include "explain.h"

namespace quorvane {
namespace {

struct Outcome {
    int status;
    std::string error_output;
};

// Both companions name the option the user wrote: a short one inside a
// cluster by its character, a long one as written, without its value.
TEST(CompanionCommandLine, WrongOptionsAreNamedAsWritten)
{
    const struct {
        int (*command)(int, char**);
        std::vector<std::string> arguments;
        const char* first_line;
    } cases[] = {
        {run_convert, {"quorvane-convert", "-xy", "in.pem", "out.pem"}, "quorvane-convert: unknown option -x\n"},
        {run_convert, {"quorvane-convert", "in.pem", "-q", "out.pem"}, "quorvane-convert: unknown option -q\n"},
        {run_convert,
         {"quorvane-convert", "--bogus", "in.pem", "out.pem"},
         "quorvane-convert: unknown option --bogus\n"},
        {run_convert,
         {"quorvane-convert", "in.pem", "out.pem", "--cipher"},
         "quorvane-convert: option --cipher needs a value\n"},
        {run_convert,
         {"quorvane-convert", "--force=yes", "in.pem", "out.pem"},
         "quorvane-convert: option --force takes no value\n"},
        {run_convert, {"quorvane-convert", "in.pem"}, "quorvane-convert: expected INPUT and OUTPUT\n"},
        {run_explain, {"quorvane-explain", "-xy", "in.pem"}, "quorvane-explain: unknown option -x\n"},
        {run_explain, {"quorvane-explain", "--bogus", "in.pem"}, "quorvane-explain: unknown option --bogus\n"},
        {run_explain,
         {"quorvane-explain", "in.pem", "--passphrase-file"},
         "quorvane-explain: option --passphrase-file needs a value\n"},
        {run_explain, {"quorvane-explain", "--help=1"}, "quorvane-explain: option --help takes no value\n"},
        {run_explain, {"quorvane-explain", "--json=yes", "in.pem"}, "quorvane-explain: option --json takes no value\n"},
        // A long option is taken only as written in full, never abbreviated.
        {run_explain, {"quorvane-explain", "--js", "in.pem"}, "quorvane-explain: unknown option --js\n"},
        {run_convert, {"quorvane-convert", "--forc", "in.pem", "out.pem"}, "quorvane-convert: unknown option --forc\n"},
        {run_convert,
         {"quorvane-convert", "--ciph", "DES-CBC", "in.pem", "out.pem"},
         "quorvane-convert: unknown option --ciph\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        const test::CommandRun result = test::run_command(c.command, c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error_output.substr(0, result.error_output.find('\n') + 1), c.first_line);
        EXPECT_NE(result.error_output.find("usage: " + c.arguments[0]), std::string::npos);
    }
}

// An option that looks like a passphrase given on the command line (none of
// the companions takes one there) is answered with why, and its value, the
// secret, is never written back; neither is an abbreviated option's value.
TEST(CompanionCommandLine, PassphraseOptionsAreExplainedWithoutTheirValue)
{
    const char* const secret = "Secret-5xQ";
    const struct {
        int (*command)(int, char**);
        std::vector<std::string> arguments;
        const char* written;
    } cases[] = {
        {run_explain, {"quorvane-explain", "--passphrase", secret, "in.pem"}, "--passphrase"},
        {run_explain, {"quorvane-explain", "--pass=Secret-5xQ", "in.pem"}, "--pass"},
        {run_explain, {"quorvane-explain", "-p", secret, "in.pem"}, "-p"},
        {run_explain, {"quorvane-explain", "in.pem", "--password", secret}, "--password"},
        {run_convert, {"quorvane-convert", "--passphrase", secret, "in.pem", "out.pem"}, "--passphrase"},
        {run_convert, {"quorvane-convert", "--new-pass", secret, "in.pem", "out.pem"}, "--new-pass"},
        {run_convert, {"quorvane-convert", "-pSecret-5xQ", "in.pem", "out.pem"}, "-p"},
        {run_convert, {"quorvane-convert", "in.pem", "out.pem", "--passwd=Secret-5xQ"}, "--passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
        const test::CommandRun result = test::run_command(c.command, c.arguments);
        EXPECT_EQ(result.status, 2);
        const std::string first_line = result.error_output.substr(0, result.error_output.find('\n'));
        EXPECT_EQ(first_line.rfind(c.arguments[0] + ": refusing " + c.written +
                                       ": a passphrase on a command line can be seen by other users",
                                   0),
                  0u)
            << first_line;
        EXPECT_NE(first_line.find("--...-file options"), std::string::npos) << first_line;
        EXPECT_EQ(result.error_output.find(secret), std::string::npos) << result.error_output;
        EXPECT_EQ(result.standard_output, "");
    }
}

// Every error line of both companions leaves through one exit, which shows
// what came from outside (an option, a file name) escaped: none of it can
// act on the terminal.
TEST(CompanionCommandLine, ErrorLinesShowTextFromOutsideEscaped)
{
    const std::string hostile = "x\x1b[31m";
    const std::string shown = "x\\x1B[31m";
    const std::string file = "/nonexistent/" + hostile;
    const struct {
        int (*command)(int, char**);
        std::vector<std::string> arguments;
    } cases[] = {
        {run_explain, {"quorvane-explain", "--" + hostile, "in.pem"}},
        {run_convert, {"quorvane-convert", "--" + hostile, "in.pem", "out.pem"}},
        {run_explain, {"quorvane-explain", "--passphrase-file", file, "in.pem"}},
        {run_convert, {"quorvane-convert", "--passphrase-file", file, "in.pem", "/nonexistent/out.pem"}},
        {run_convert, {"quorvane-convert", "--unencrypted", file, "/nonexistent/out.pem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        const test::CommandRun result = test::run_command(c.command, c.arguments);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.error_output.find(shown), std::string::npos) << result.error_output;
        EXPECT_EQ(result.error_output.find('\x1b'), std::string::npos) << result.error_output;
    }
}

constexpr Companion companion = {"companion", "usage: companion\n", 2, 3};

Outcome run_main(const std::function<int()>& command, std::FILE* output)
{
    testing::internal::CaptureStderr();
    const int status = run_companion(companion, command, output);
    return {status, testing::internal::GetCapturedStderr()};
}

// The main ends with one line and the trouble status when memory runs out
// or its output cannot be written; otherwise with the command's status.
TEST(CompanionMain, TroubleEndsWithOneLineAndItsStatus)
{
    const auto writes = [](std::FILE* output) {
        return [output] {
            static_cast<void>(std::fputs("result\n", output));
            return 1;
        };
    };
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const Outcome written = run_main(writes(file), file);
    EXPECT_EQ(written.status, 1);
    EXPECT_EQ(written.error_output, "");

    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    const Outcome not_written = run_main(writes(full), full);
    EXPECT_EQ(not_written.status, 3);
    EXPECT_EQ(not_written.error_output, "companion: cannot write standard output: No space left on device\n");

    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const Outcome out_of_memory = run_main([]() -> int { throw std::bad_alloc(); }, file);
    EXPECT_EQ(out_of_memory.status, 3);
    EXPECT_EQ(out_of_memory.error_output, "companion: out of memory\n");
}

// A write error is reported even when the final flush has nothing left to
// write: on a line-buffered output (a terminal) each line went out, and
// failed, as it was written.
TEST(CompanionOutput, WriteErrorOfAnEarlierLineIsReported)
{
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(std::setvbuf(full, nullptr, _IOLBF, BUFSIZ), 0);
    testing::internal::CaptureStderr();
    const int status = run_companion(
        companion,
        [full] {
            static_cast<void>(std::fputs("result\n", full));
            return 0;
        },
        full);
    const std::string error_output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(error_output.rfind("companion: cannot write standard output: ", 0), 0u) << error_output;
}

// An error that only the close reports is reported, and named as the close
// named it.
TEST(CompanionOutput, ErrorOfTheCloseIsReportedAsItWas)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStderr();  // first, so that it does not take the descriptor closed here
    ASSERT_EQ(close(fileno(file)), 0);   // the close that follows fails with EBADF
    const int status = run_companion(
        companion, [] { return 0; }, file);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "companion: cannot write standard output: Bad file descriptor\n");
}

}  // namespace
}  // namespace quorvane

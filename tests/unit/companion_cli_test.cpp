/*
 * Checks how the two companions report wrong options, and how `run_companion` turns the end of a
 * command into an exit status and a line of error. The first test calls `run_convert` and
 * `run_explain` with argument lists and compares the first line of standard error. The second
 * hands small lambdas to `run_companion` through `run_main`, which captures standard error, with a
 * temporary file or `/dev/full` as the output.
 */
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        const test::CommandRun result = test::run_command(c.command, c.arguments);
        EXPECT_EQ(result.status, 2);
        // Keeps the first line with its newline. If there is none, `npos + 1` wraps to 0 and the
        // empty text fails the comparison.
        EXPECT_EQ(result.error_output.substr(0, result.error_output.find('\n') + 1), c.first_line);
        EXPECT_NE(result.error_output.find("usage: " + c.arguments[0]), std::string::npos);
    }
}

// The trouble status, 3, differs from the 1 that the test's command returns, so the two can be
// told apart.
constexpr Companion companion = {"companion", "usage: companion\n", 2, 3};

Outcome run_main(const std::function<int()>& command, std::FILE* output)
{
    testing::internal::CaptureStderr();
    const int status = run_companion(companion, command, output);
    // The command has already run by now, so the capture holds all it wrote to standard error.
    return {status, testing::internal::GetCapturedStderr()};
}

// The main ends with one line and the trouble status when memory runs out
// or its output cannot be written; otherwise with the command's status.
TEST(CompanionMain, TroubleEndsWithOneLineAndItsStatus)
{
    const auto writes = [](std::FILE* output) {
        return [output] {
            // The result of `fputs` is dropped because a short text only reaches the stream's
            // buffer; a full device shows when the buffer is flushed.
            static_cast<void>(std::fputs("result\n", output));
            return 1;
        };
    };
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const Outcome written = run_main(writes(file), file);
    EXPECT_EQ(written.status, 1);
    EXPECT_EQ(written.error_output, "");

    // On Linux `/dev/full` opens normally and fails each write with ENOSPC, which gives the
    // message below its reason.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    const Outcome not_written = run_main(writes(full), full);
    // The command itself returned 1; the lost output overrides that.
    EXPECT_EQ(not_written.status, 3);
    EXPECT_EQ(not_written.error_output, "companion: cannot write standard output: No space left on device\n");

    // A new stream is needed, as `run_companion` closes the one it was given.
    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void, which does not convert to `std::function<int()>`.
    const Outcome out_of_memory = run_main([]() -> int { throw std::bad_alloc(); }, file);
    EXPECT_EQ(out_of_memory.status, 3);
    EXPECT_EQ(out_of_memory.error_output, "companion: out of memory\n");
}

}  // namespace
}  // namespace quorvane

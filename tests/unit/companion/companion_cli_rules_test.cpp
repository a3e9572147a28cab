#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "companion_cli.h"

namespace quorvane {
namespace {

constexpr Companion companion = {"companion", "usage: companion\n", 2, 3};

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

// Runs a companion's command in the test's process, with its outputs
// captured.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvane::test {

struct CommandRun {
    int status;
    std::string standard_output;
    std::string error_output;
};

// `arguments` are argv, the program's name first.
inline CommandRun run_command(int (*command)(int argc, char** argv), std::vector<std::string> arguments)
{
    std::vector<char*> argv = test::argv_of(arguments);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = command(static_cast<int>(arguments.size()), argv.data());
    std::fflush(stdout);
    const std::string standard_output = testing::internal::GetCapturedStdout();
    return {status, standard_output, testing::internal::GetCapturedStderr()};
}

}  // namespace quorvane::test

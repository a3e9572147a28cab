// A command's own lines, which a test that does not look at them would
// print among the suite's: held back in a file of their own while the test
// runs, and shown only when it fails. gtest's capture of a stream nests
// inside, so a test can still take the lines it checks.
#pragma once

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvane::test {

struct HeldOutput {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    int standard_output = -1;  // the streams' own descriptors, while held
    int error_output = -1;
};

inline void hold_output(HeldOutput& held)
{
    held.file.reset(std::tmpfile());
    ASSERT_TRUE(held.file);
    std::fflush(stdout);
    std::fflush(stderr);
    held.standard_output = dup(STDOUT_FILENO);
    held.error_output = dup(STDERR_FILENO);
    ASSERT_GE(held.standard_output, 0);
    ASSERT_GE(held.error_output, 0);
    ASSERT_GE(dup2(fileno(held.file.get()), STDOUT_FILENO), 0);
    ASSERT_GE(dup2(fileno(held.file.get()), STDERR_FILENO), 0);
}

// The streams given back; what was held is written out when `show`.
inline void release_output(HeldOutput& held, bool show)
{
    if (held.standard_output < 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(held.standard_output, STDOUT_FILENO);
    dup2(held.error_output, STDERR_FILENO);
    close(held.standard_output);
    close(held.error_output);
    held.standard_output = held.error_output = -1;
    if (!show)
        return;
    std::rewind(held.file.get());
    char piece[4096];
    for (std::size_t got = 0; (got = std::fread(piece, 1, sizeof piece, held.file.get())) > 0;)
        std::fwrite(piece, 1, got, stdout);
    std::fflush(stdout);
}

}  // namespace quorvane::test

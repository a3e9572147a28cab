// OpenSSL's preparation when memory runs out. This binary puts its own
// malloc in front of the C library's, for OpenSSL and everything else: it
// counts allocations and fails the Nth. The check and the converter run with
// N at each allocation their preparation makes, each run in a child process
// of its own (OpenSSL is prepared once per process), and each must end as it
// does when memory runs out, or, where OpenSSL gets over the failure, as
// usual; never with a signal. Not built with the sanitizers, which bring
// their own malloc.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "convert.h"
#include "driver.h"
#include "fixtures.h"
#include "messages.h"
#include "openssl_library.h"
#include "test_support.h"

namespace quorvane {
namespace {

std::size_t allocations = 0;
bool counting = false;
std::size_t failing_allocation = 0;

}  // namespace
}  // namespace quorvane

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);

void* malloc(std::size_t size)
{
    using namespace quorvane;
    if (counting && ++allocations == failing_allocation)
        return nullptr;
    return __libc_malloc(size);
}

void* realloc(void* memory, std::size_t size)
{
    using namespace quorvane;
    if (counting && size != 0 && ++allocations == failing_allocation)
        return nullptr;
    return __libc_realloc(memory, size);
}
}

namespace quorvane {
namespace {

void mark_wait(unsigned milliseconds) { std::fprintf(stderr, "<wait %u>", milliseconds); }

struct ChildEnd {
    bool exited = false;  // false: ended by a signal
    int status = -1;
    std::string error_output;
};

// Runs `body` in a child in which the `failing`th allocation counted (none
// for 0) fails; the child's exit status is what `body` returns. `body`
// counts the allocations it means to.
ChildEnd run_in_child(std::size_t failing, const std::function<int()>& body)
{
    int error_pipe[2];
    if (pipe(error_pipe) != 0)
        return {};
    // What this process has buffered is written now, not again by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(error_pipe[0]);
        dup2(error_pipe[1], STDERR_FILENO);
        dup2(error_pipe[1], STDOUT_FILENO);
        failing_allocation = failing;
        const int status = body();
        counting = false;
        std::fflush(nullptr);
        _exit(status);
    }
    close(error_pipe[1]);
    ChildEnd end;
    char chunk[4096];
    for (ssize_t got; (got = read(error_pipe[0], chunk, sizeof chunk)) > 0;)
        end.error_output.append(chunk, static_cast<std::size_t>(got));
    close(error_pipe[0]);
    int wait_status = 0;
    if (waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status)) {
        end.exited = true;
        end.status = WEXITSTATUS(wait_status);
    }
    return end;
}

// How many allocations `prepare` makes when memory never runs out, written
// by the child on its standard error.
std::size_t allocations_made_by(const std::function<bool()>& prepare)
{
    const ChildEnd end = run_in_child(0, [&] {
        counting = true;
        const bool prepared = prepare();
        counting = false;
        std::fprintf(stderr, "%zu", allocations);
        return prepared ? 0 : 1;
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0) << "the preparation fails with all the memory it wants";
    return std::strtoul(end.error_output.c_str(), nullptr, 10);
}

// Runs `program` with `arguments`, counting allocations from its start.
int run_counted(std::vector<std::string> arguments, int (*program)(int, char**))
{
    std::vector<char*> argv = test::argv_of(arguments);
    counting = true;
    return program(static_cast<int>(arguments.size()), argv.data());
}

int run_check_marking_the_wait(int argc, char** argv) { return run_check(argc, argv, mark_wait); }

int run_convert_as_its_main_does(int argc, char** argv)
{
    return run_companion(convert_companion, [&] { return run_convert(argc, argv); });
}

TEST(PreparationOutOfMemory, TheCheckEndsAsWhenMemoryRunsOut)
{
    const std::size_t preparation = allocations_made_by(initialise_library);
    ASSERT_GT(preparation, 0u);
    const std::string banner = test::banner();
    const std::string out_of_memory =
        banner + message::no_key_in_file + "\n" + message::key_not_loaded + "\n<wait 5000>";
    std::size_t ended_out_of_memory = 0;
    for (std::size_t failing = 1; failing <= preparation; ++failing) {
        const ChildEnd end = run_in_child(failing, [] {
            return run_counted({"Quorvane", test::fixture("rsa-aes-256-cbc.pem"), test::passphrase},
                               run_check_marking_the_wait);
        });
        ASSERT_TRUE(end.exited) << "allocation " << failing << " of " << preparation;
        EXPECT_EQ(end.error_output, end.status == 0 ? banner : out_of_memory) << "allocation " << failing;
        ended_out_of_memory += end.status == 1 ? 1 : 0;
    }
    EXPECT_GT(ended_out_of_memory, 0u);
}

// The converter's run starts with the same preparation. Its own library
// context is left out: when an allocation fails inside the legacy
// provider's initialisation (OSSL_LIB_CTX_new_child), OpenSSL 3.0 crashes
// in its own clean-up, before any answer comes back to the caller.
TEST(PreparationOutOfMemory, TheConverterEndsWithOneLine)
{
    const std::size_t preparation = allocations_made_by(initialise_library);
    ASSERT_GT(preparation, 0u);
    static const std::string output = ::testing::TempDir() + "quorvane-preparation-out-of-memory.pem";
    std::size_t failed = 0;
    for (std::size_t failing = 1; failing <= preparation; ++failing) {
        const ChildEnd end = run_in_child(failing, [] {
            return run_counted({"quorvane-convert", "--unencrypted", "--force", test::fixture("rsa-plain.pem"), output},
                               run_convert_as_its_main_does);
        });
        ASSERT_TRUE(end.exited) << "allocation " << failing << " of " << preparation;
        EXPECT_TRUE(end.status == convert_succeeded || end.status == convert_failed) << "allocation " << failing;
        EXPECT_EQ(std::count(end.error_output.begin(), end.error_output.end(), '\n'), 1)
            << "allocation " << failing << ": " << end.error_output;
        failed += end.status == convert_failed ? 1 : 0;
    }
    EXPECT_GT(failed, 0u);
    static_cast<void>(std::remove(output.c_str()));
}

}  // namespace
}  // namespace quorvane

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console_prompt.h"
#include "policy.h"

namespace quorvane {
namespace {

constexpr char no_phrase[] = "(no phrase)";

// What `reads` prompts in a row make of `typed`, each phrase or no_phrase.
// They run in a child process in a session of its own: with no controlling
// terminal the line comes from standard input, here a pipe holding `typed`.
std::vector<std::string> phrases_read(const std::string& typed, int reads)
{
    int input[2] = {-1, -1};
    int results[2] = {-1, -1};
    if (pipe(input) != 0 || pipe(results) != 0)
        return {"pipe failed"};
    // Well within a pipe's buffer: written whole before the child reads.
    const bool written = write(input[1], typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    close(input[1]);
    const pid_t child = written ? fork() : -1;
    if (child == 0) {
        setsid();
        dup2(input[0], STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        std::string lines;
        for (int read = 0; read < reads; ++read) {
            char phrase[passphrase_capacity + 1] = {};
            lines += read_console_phrase("phrase:", phrase, passphrase_capacity) ? phrase : no_phrase;
            lines += '\n';
        }
        const bool sent = write(results[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        _exit(sent ? 0 : 1);
    }
    close(input[0]);
    close(results[1]);
    std::string lines;
    char chunk[4096];
    for (ssize_t count; (count = read(results[0], chunk, sizeof chunk)) > 0;)
        lines.append(chunk, static_cast<std::size_t>(count));
    close(results[0]);
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    if (status != 0)
        return {"the reading process failed"};
    std::vector<std::string> phrases;
    for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        phrases.push_back(lines.substr(start, end - start));
    return phrases;
}

struct PromptCase {
    const char* name;
    std::string typed;
    std::vector<std::string> phrases;
};

std::ostream& operator<<(std::ostream& out, const PromptCase& c) { return out << c.name; }

class ConsolePrompt : public ::testing::TestWithParam<PromptCase> {};

// The line rules of OpenSSL's console UI: a phrase ends at its newline or
// its first NUL; a line the buffer cannot hold, or one that the input ends
// before, gives no phrase; whatever follows the phrase on its line is
// consumed, so the next prompt reads the next line. After a NUL, the newline
// is not seen as the line's end, and the line after it is consumed too.
TEST_P(ConsolePrompt, ReadsOneLineByTheConsoleRules)
{
    const PromptCase& c = GetParam();
    EXPECT_EQ(phrases_read(c.typed, static_cast<int>(c.phrases.size())), c.phrases);
}

using namespace std::string_literals;

const std::string longest(passphrase_capacity, 'y');

INSTANTIATE_TEST_SUITE_P(
    Lines, ConsolePrompt,
    ::testing::Values(PromptCase{"line", "abcd\nnext\n", {"abcd", "next"}},
                      PromptCase{"input_ends_before_the_line_end", "abcd", {no_phrase}},
                      PromptCase{"as_long_as_the_buffer", longest + "\n", {longest}},
                      PromptCase{"longer_than_the_buffer", longest + "z\nnext\n", {no_phrase, "next"}},
                      PromptCase{
                          "longer_than_one_read", std::string(3 * BUFSIZ, 'x') + "\nnext\n", {no_phrase, "next"}},
                      PromptCase{"nul_ends_the_phrase", "ab\0cd\nconsumed\nnext\n"s, {"ab", "next"}},
                      PromptCase{"input_ends_after_a_nul", "abcd\0x\n"s, {no_phrase}}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane

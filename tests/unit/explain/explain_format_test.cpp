#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "explain_format.h"
#include "test_support.h"

namespace quorvane {
namespace {

// Every C0 control is escaped, the last (U+001F) too; the characters next to
// the range, and a backslash, are shown as they are.
TEST(ExplainFormat, PrintableEscapesTheWholeC0Range)
{
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"unit\x1fseparator", "unit\\x1Fseparator"},
        {"space and tilde ~", "space and tilde ~"},
        {"C:\\keys\\server.pem", "C:\\keys\\server.pem"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.raw), c.shown);
}

// The arguments the shell reads from `words`, each followed by '|', run in
// `folder`.
std::string shell_reads(const std::filesystem::path& folder, const std::string& words)
{
    return test::shell_output("cd '" + folder.string() + "' && printf '%s|' " + words);
}

// A name the shell would expand (a pattern that matches files) or drop (the
// empty name) stays one word, the name itself.
TEST(ExplainFormat, ShellWordIsNeitherExpandedNorDropped)
{
    std::string pattern = ::testing::TempDir() + "quorvane-shell-words-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    std::ofstream(folder / "a.pem") << "a";
    std::ofstream(folder / "b.pem") << "b";
    for (const std::string word : {"*.pem", "?.pem", "[ab].pem", ""})
        EXPECT_EQ(shell_reads(folder, shell_word(word) + " end"), word + "|end|") << word;
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvane

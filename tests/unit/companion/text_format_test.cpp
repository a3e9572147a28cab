#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"
#include "text_format.h"

namespace quorvane {
namespace {

// Every C0 control is escaped, the last (U+001F) too; the characters next to
// the range, and a backslash, are shown as they are.
TEST(TextFormat, PrintableEscapesTheWholeC0Range)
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
TEST(TextFormat, ShellWordIsNeitherExpandedNorDropped)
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

// Control characters are escaped whether raw bytes or UTF-8 characters;
// any other UTF-8 character stays, and every byte outside one is escaped.
TEST(TextFormat, PrintableEscapesControlsAndKeepsUtf8)
{
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"plain.pem", "plain.pem"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},
        {"csi\x9b"
         "2J",
         "csi\\x9B2J"},
        {"nel\xc2\x85", "nel\\xC2\\x85"},
        {"csi\xc2\x9b", "csi\\xC2\\x9B"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"latin1 caf\xe9", "latin1 caf\\xE9"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.raw), c.shown);
}

struct CommandLineRead {
    std::vector<std::string> words;
    bool special_outside_quotes = false;  // a character cmd.exe acts on
};

// A command line as cmd.exe hands it on (its special characters noted where
// they stand outside double quotes) and as the C run time then splits it
// into words: 2n backslashes before a quote are n backslashes and the quote
// opens or closes, 2n+1 are n and a literal quote; other backslashes are
// themselves; blanks outside quotes part the words.
CommandLineRead read_command_line(const std::string& line)
{
    CommandLineRead read;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t at = 0; at < line.size();) {
        const char character = line[at];
        if (character == '\\') {
            std::size_t count = 0;
            while (at < line.size() && line[at] == '\\') {
                ++count;
                ++at;
            }
            const bool before_quote = at < line.size() && line[at] == '"';
            word.append(before_quote ? count / 2 : count, '\\');
            if (before_quote && count % 2 == 1) {
                word += '"';
                ++at;
            }
            in_word = true;
            continue;
        }
        ++at;
        if (character == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (character == ' ' || character == '\t')) {
            if (in_word)
                read.words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            if (!quoted && std::string("&|<>^()%").find(character) != std::string::npos)
                read.special_outside_quotes = true;
            word += character;
            in_word = true;
        }
    }
    if (in_word)
        read.words.push_back(word);
    return read;
}

// Names Windows allows that a bare word would split, redirect, chain or
// escape, and backslashes that would swallow the closing quote.
TEST(CmdWord, EveryNameIsReadBackAsOneWordWithNothingForCmdToActOn)
{
    for (const std::string name :
         {"key.pem", "C:\\keys\\key.pem", "my dir\\pass file.txt", "a&b.pem", "x|y>z<w.pem", "(1) ^copy.pem",
          "50%off.pem", "trailing\\", "two trailing\\\\", "\\\\server\\share\\k.pem", "", "tab\tname", "ключ é.pem"}) {
        const CommandLineRead read = read_command_line("program " + cmd_word(name) + " end");
        EXPECT_EQ(read.words, (std::vector<std::string>{"program", name, "end"})) << cmd_word(name);
        EXPECT_FALSE(read.special_outside_quotes) << cmd_word(name);
    }
    EXPECT_EQ(cmd_word("C:\\keys\\key.pem"), "C:\\keys\\key.pem");
}

}  // namespace
}  // namespace quorvane

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_format.h"

namespace quorvane {
namespace {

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

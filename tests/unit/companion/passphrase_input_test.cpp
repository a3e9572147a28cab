#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "folder_test.h"
#include "passphrase_buffer.h"
#include "passphrase_input.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::write_text;

using PassphraseFileTest = test::FolderTest;

// A companion of the test's own, so that its lines can be told apart.
const Companion reader = {"reader", "usage: reader\n", 2, 1};

// The failure's line, or "" when the file was read.
std::string failure_line(const StepEnd& failure)
{
    // The status is checked here, so that tests which compare only the line also hold a failure to
    // the usage status.
    if (failure) {
        EXPECT_EQ(failure->status, reader.usage_status);
    }
    return failure ? failure->line : std::string();
}

// The warnings a read writes, each named by its words after "the
// passphrase file FILE ".
const char* const dropped_carriage_return = "ends its line in CR";
const char* const dropped_mark = "starts with a UTF-8 byte-order mark";
const char* const read_utf16_little_endian = "is UTF-16 text (little-endian, with a byte-order mark)";
const char* const read_utf16_big_endian = "is UTF-16 text (big-endian, with a byte-order mark)";

struct PassphraseFile {
    const char* name;
    std::string contents;
    std::string expected;
    std::vector<const char*> warnings;
};

// GoogleTest prints a failing parameter through this, by name instead of as the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const PassphraseFile& file) { return out << file.name; }

class PassphraseFileRead : public PassphraseFileTest, public ::testing::WithParamInterface<PassphraseFile> {};

TEST_P(PassphraseFileRead, TakesTheFirstLineWithoutItsEndCutToTheToolsLength)
{
    write_text(path("phrase"), GetParam().contents);
    PassphraseBuffer phrase;
    ::testing::internal::CaptureStderr();
    const StepEnd failure = take_passphrase_file(reader, path("phrase").c_str(), phrase);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(failure_line(failure), "");
    EXPECT_EQ(std::string(phrase.text), GetParam().expected);
    std::string expected_starts;
    std::size_t at = 0;
    for (const char* warning : GetParam().warnings) {
        const std::string start = "reader: warning: the passphrase file " + path("phrase") + " " + warning;
        EXPECT_EQ(warnings.compare(at, start.size(), start), 0) << warnings;
        at = warnings.find('\n', at);
        at = at == std::string::npos ? warnings.size() : at + 1;
    }
    EXPECT_EQ(at, warnings.size()) << warnings;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PassphraseFileRead,
    ::testing::Values(
        PassphraseFile{"newline", "secret\n", "secret", {}},
        PassphraseFile{"carriage_return_newline", "secret\r\n", "secret", {dropped_carriage_return}},
        PassphraseFile{"carriage_return_at_the_end", "secret\r", "secret", {dropped_carriage_return}},
        PassphraseFile{"no_line_end", "secret", "secret", {}}, PassphraseFile{"empty", "", "", {}},
        PassphraseFile{"second_line_ignored", "first\nsecond\r\n", "first", {}},
        PassphraseFile{"inner_carriage_return_kept", "a\rb\n", "a\rb", {}},
        PassphraseFile{"spaces_kept", " two words \n", " two words ", {}},
        PassphraseFile{"longer_than_the_buffer", std::string(1500, 'x') + "\n", std::string(1024, 'x'), {}},
        PassphraseFile{"carriage_return_past_the_buffer", std::string(1024, 'y') + "\r\n", std::string(1024, 'y'), {}},
        PassphraseFile{"carriage_return_ending_the_buffer",
                       std::string(1023, 'z') + "\r\n",
                       std::string(1023, 'z'),
                       {dropped_carriage_return}},
        PassphraseFile{"line_as_long_as_allowed",
                       std::string(passphrase_line_limit, 'w') + "\nnext\n",
                       std::string(1024, 'w'),
                       {}},
        // As Windows editors save text: Notepad's UTF-8 with a mark,
        // PowerShell 5.1's ">" (UTF-16 little-endian with a mark).
        PassphraseFile{
            "utf8_mark", "\xEF\xBB\xBFp\xC3\xA4ss\r\n", "p\xC3\xA4ss", {dropped_mark, dropped_carriage_return}},
        PassphraseFile{"utf8_mark_alone", "\xEF\xBB\xBF", "", {dropped_mark}},
        PassphraseFile{"utf16_little_endian",
                       std::string("\xFF\xFEp\0\xE4\0s\0s\0\r\0\n\0s\0", 16),
                       "p\xC3\xA4ss",
                       {read_utf16_little_endian, dropped_carriage_return}},
        PassphraseFile{
            "utf16_big_endian", std::string("\xFE\xFF\0p\x4\x3A\0\n", 8), "p\xD0\xBA", {read_utf16_big_endian}},
        PassphraseFile{"utf16_surrogate_pair",
                       std::string("\xFF\xFE\x3D\xD8\x11\xDD", 6),
                       "\xF0\x9F\x94\x91",
                       {read_utf16_little_endian}},
        PassphraseFile{"utf16_newline_byte_inside_a_unit",
                       std::string("\xFF\xFE\x0A\x01\n\0", 6),
                       "\xC4\x8A",
                       {read_utf16_little_endian}}),
    [](const ::testing::TestParamInfo<PassphraseFile>& info) { return std::string(info.param.name); });

// A file that is no passphrase file (a device, a large file without line
// ends) is read no further than the bound, and named, however long its
// path.
TEST_F(PassphraseFileTest, FirstLineLongerThanTheBoundIsAnErrorNamingIt)
{
    // A name of 250 characters is within the 255 bytes that common file systems allow, and long
    // enough to show a message that cuts its path.
    const std::string long_name = path(std::string(250, 'n'));
    write_text(path("long"), std::string(passphrase_line_limit + 1, 'v') + "\n");
    // 5 MiB without a line end: the bound has to stop the read, as no newline will.
    write_text(path("no-line-end"), std::string(std::size_t{5} << 20, 'u'));
    write_text(long_name, std::string(passphrase_line_limit + 1, 'v'));
    // `/dev/zero` has no end, so a reader that looked for one without a bound would not return.
    for (const std::string& file : {path("long"), path("no-line-end"), std::string("/dev/zero"), long_name}) {
        PassphraseBuffer phrase;
        const std::string error = failure_line(take_passphrase_file(reader, file.c_str(), phrase));
        EXPECT_NE(error.find(file + ": its first line is longer than 64 KiB; is it a passphrase file?"),
                  std::string::npos)
            << error;
        // Nothing of the refused line may stay in the buffer, where it could pass for a
        // passphrase.
        EXPECT_EQ(passphrase_length(phrase.text), 0u);
    }
}

// A line no command line can carry is refused, whatever the phrase is
// for: above all, a key is never encrypted under it.
TEST_F(PassphraseFileTest, LineHoldingANulOrAMarkOrBrokenUtf16IsRefusedNamingIt)
{
    const struct {
        const char* name;
        std::string contents;
        const char* reason;
    } refused[] = {
        {"nul", std::string("ab\0cd\n", 6), "its first line holds a NUL byte"},
        {"utf16_without_mark", std::string("a\0b\0\n\0", 6), "its first line holds a NUL byte"},
        {"utf16_nul",
         std::string("\xFF\xFE"
                     "a\0\0\0",
                     6),
         "its first line holds a NUL byte"},
        {"mark_inside", "ab\xEF\xBB\xBF\n", "its first line holds a byte-order mark (U+FEFF) past its start"},
        {"second_mark",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "ab",
         "its first line holds a byte-order mark (U+FEFF) past its start"},
        {"utf16_odd_length",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         "it starts with a UTF-16 byte-order mark but is not"},
        {"utf16_lone_surrogate",
         std::string("\xFF\xFE\x3D\xD8"
                     "a\0",
                     6),
         "it starts with a UTF-16 byte-order mark but is not"},
    };
    for (const auto& file : refused) {
        SCOPED_TRACE(file.name);
        write_text(path(file.name), file.contents);
        PassphraseBuffer phrase;
        const std::string error = failure_line(take_passphrase_file(reader, path(file.name).c_str(), phrase));
        EXPECT_EQ(error.rfind("cannot read the passphrase file " + path(file.name) + ": " + file.reason, 0), 0u)
            << error;
        EXPECT_EQ(passphrase_length(phrase.text), 0u);
        const auto source = std::make_unique<PassphraseSource>();
        EXPECT_NE(failure_line(set_up_passphrase(reader, path(file.name).c_str(), *source)), "");
    }
}

// Standard input is read no further than the line, its UTF-16 line end
// whole, so that the next read takes the next line.
TEST_F(PassphraseFileTest, StandardInputIsReadLineByLineInUtf16Too)
{
    write_text(path("lines"), std::string("\xFF\xFEo\0l\0d\0\r\0\n\0\xFF\xFEn\0e\0w\0\n\0", 22));
    const int saved_input = ::dup(STDIN_FILENO);
    const int lines = ::open(path("lines").c_str(), O_RDONLY);
    ASSERT_GE(lines, 0);
    ASSERT_EQ(::dup2(lines, STDIN_FILENO), STDIN_FILENO);
    static_cast<void>(::close(lines));
    ::testing::internal::CaptureStderr();
    PassphraseBuffer first;
    PassphraseBuffer second;
    const std::string first_failure = failure_line(take_passphrase_file(reader, "-", first));
    const std::string second_failure = failure_line(take_passphrase_file(reader, "-", second));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
    static_cast<void>(::close(saved_input));
    EXPECT_EQ(first_failure, "");
    EXPECT_EQ(second_failure, "");
    EXPECT_STREQ(first.text, "old");
    EXPECT_STREQ(second.text, "new");
}

TEST_F(PassphraseFileTest, UnreadablePassphraseFileIsAnErrorNamingIt)
{
    PassphraseBuffer phrase;
    const std::string error = failure_line(take_passphrase_file(reader, path("missing").c_str(), phrase));
    EXPECT_NE(error.find(path("missing")), std::string::npos) << error;
}

// A passphrase file that opens but cannot be read (a folder) is an error
// naming it and the system's reason, never an empty passphrase.
TEST(PassphraseFile, ReadErrorIsAnErrorNamingTheFile)
{
    // On Linux a folder can be opened for reading, and only the read fails, with EISDIR, whose
    // text is "Is a directory".
    const std::string folder = ::testing::TempDir();
    PassphraseBuffer phrase;
    EXPECT_EQ(failure_line(take_passphrase_file(reader, folder.c_str(), phrase)),
              "cannot read the passphrase file " + folder + ": Is a directory");
}

// The one passphrase of a run: a file's line whole, for the forms that take
// every byte; else the terminal, asked the first time it is needed and
// never again, whatever it gave.
TEST_F(PassphraseFileTest, SourceKeepsTheWholeLineOrAsksTheTerminalOnce)
{
    const std::string line(1500, 'x');
    const std::string file = path("long");
    write_text(file, line + "\n");
    const auto from_file = std::make_unique<PassphraseSource>();
    ASSERT_FALSE(set_up_passphrase(reader, file.c_str(), *from_file));
    EXPECT_EQ(from_file->phrase.text, line);
    EXPECT_EQ(from_file->file, file.c_str());
    EXPECT_TRUE(obtain_passphrase(*from_file, "unused"));

    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        int asks = 0;
        const auto typed = std::make_unique<PassphraseSource>();
        typed->ask = [&](const char* prompt, char* phrase, std::size_t capacity) {
            ++asks;
            EXPECT_STREQ(prompt, "Passphrase:");
            EXPECT_EQ(capacity, passphrase_capacity);
            std::strcpy(phrase, "typed");
            return answered;
        };
        EXPECT_EQ(obtain_passphrase(*typed, "Passphrase:"), answered);
        EXPECT_EQ(obtain_passphrase(*typed, "Passphrase:"), answered);
        EXPECT_EQ(asks, 1);
        EXPECT_EQ(typed->phrase.text, std::string(answered ? "typed" : ""));
        EXPECT_EQ(typed->state, answered ? PassphraseState::typed : PassphraseState::unavailable);
    }
    PassphraseSource none;
    EXPECT_FALSE(obtain_passphrase(none, "Passphrase:"));
    EXPECT_EQ(none.state, PassphraseState::unavailable);
}

// The tool's form of a passphrase, which a traditional key is tried with
// once the whole passphrase did not open it: the bytes the checker is given
// for it, cut to its buffer. On POSIX those are the passphrase's own bytes,
// so only a longer passphrase differs.
TEST(ToolForm, DiffersFromTheWholeOnlyWhereTheCheckerIsGivenOtherBytes)
{
    const struct {
        const char* name;
        std::string whole;
        bool differs;
    } cases[] = {
        {"ascii", "right-phrase", false},
        {"capacity", std::string(passphrase_capacity, 'x'), false},
        {"longer", std::string(passphrase_capacity + 76, 'x'), true},
#ifndef _WIN32
        {"utf8", "p\xC3\xA4ssphrase", false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = std::make_unique<WholePassphrase>();
        std::memcpy(whole->text, c.whole.data(), c.whole.size());
        PassphraseBuffer tool_form;
        EXPECT_EQ(cut_differs(*whole, tool_form), c.differs);
        EXPECT_EQ(std::string(tool_form.text), c.whole.substr(0, passphrase_capacity));
    }
}

}  // namespace
}  // namespace quorvane

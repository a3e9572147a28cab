/*
 * Tests how a passphrase is taken from a file or from a terminal, through `take_passphrase_file`,
 * `set_up_passphrase` and `obtain`. The file tests write a file into the fixture's folder, read
 * it, and compare the buffer, the captured warning and the returned failure with what is expected.
 * `failure_line` turns a failure into text, empty for success, so that one string comparison
 * covers both outcomes. The last test drives a `PassphraseSource` through its states, with a
 * lambda in place of the terminal.
 */
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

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

struct PassphraseFile {
    const char* name;
    std::string contents;
    std::string expected;
    // True where a warning is expected too: the CR was the last byte of the line and lay within
    // what the buffer holds.
    bool carriage_return_dropped;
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
    const std::string warning = ::testing::internal::GetCapturedStderr();
    // Stops the test on a failure, as the buffer says nothing about the line then.
    ASSERT_EQ(failure_line(failure), "");
    EXPECT_EQ(std::string(phrase.text), GetParam().expected);
    EXPECT_EQ(warning.empty(), !GetParam().carriage_return_dropped) << warning;
    if (!warning.empty()) {
        // `rfind` with position 0 can only match at the start, so a result of 0 means that the
        // warning begins with this text.
        EXPECT_EQ(warning.rfind("reader: warning: the passphrase file " + path("phrase") + " ends its line in CR", 0),
                  0u)
            << warning;
    }
}

// The last four cases stand around the 1024 bytes the buffer keeps. A line of 1500 is cut to 1024.
// With 1024 bytes before it, a CR is byte 1025, cut off with the rest and not warned about; with
// 1023 before it, it is byte 1024, so it is seen and dropped, which leaves 1023.
INSTANTIATE_TEST_SUITE_P(
    Lines, PassphraseFileRead,
    ::testing::Values(PassphraseFile{"newline", "secret\n", "secret", false},
                      PassphraseFile{"carriage_return_newline", "secret\r\n", "secret", true},
                      PassphraseFile{"carriage_return_at_the_end", "secret\r", "secret", true},
                      PassphraseFile{"no_line_end", "secret", "secret", false}, PassphraseFile{"empty", "", "", false},
                      PassphraseFile{"second_line_ignored", "first\nsecond\r\n", "first", false},
                      PassphraseFile{"inner_carriage_return_kept", "a\rb\n", "a\rb", false},
                      PassphraseFile{"spaces_kept", " two words \n", " two words ", false},
                      PassphraseFile{"longer_than_the_buffer", std::string(1500, 'x') + "\n", std::string(1024, 'x'),
                                     false},
                      PassphraseFile{"carriage_return_past_the_buffer", std::string(1024, 'y') + "\r\n",
                                     std::string(1024, 'y'), false},
                      PassphraseFile{"carriage_return_ending_the_buffer", std::string(1023, 'z') + "\r\n",
                                     std::string(1023, 'z'), true},
                      PassphraseFile{"line_as_long_as_allowed", std::string(passphrase_line_limit, 'w') + "\nnext\n",
                                     std::string(1024, 'w'), false}),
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
    // Longer than the 1024 bytes a `PassphraseBuffer` keeps, so a cut anywhere on the way would
    // show.
    const std::string line(1500, 'x');
    const std::string file = path("long");
    write_text(file, line + "\n");
    const auto from_file = std::make_unique<PassphraseSource>();
    ASSERT_FALSE(set_up_passphrase(reader, file.c_str(), *from_file));
    EXPECT_EQ(from_file->phrase.text, line);
    EXPECT_EQ(from_file->file, file.c_str());
    // No `ask` is set on this source, so `obtain` can succeed only with the line already read.
    EXPECT_TRUE(obtain(*from_file, "unused"));

    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        int asks = 0;
        const auto typed = std::make_unique<PassphraseSource>();
        typed->ask = [&](const char* prompt, char* phrase, std::size_t capacity) {
            ++asks;
            EXPECT_STREQ(prompt, "Passphrase:");
            EXPECT_EQ(capacity, passphrase_capacity);
            // The text is written even when the answer is false, so the check for an empty phrase
            // below shows that what a failed ask left is cleared.
            std::strcpy(phrase, "typed");
            return answered;
        };
        EXPECT_EQ(obtain(*typed, "Passphrase:"), answered);
        // The second call has to answer from the state the first one left, which the count of one
        // ask confirms.
        EXPECT_EQ(obtain(*typed, "Passphrase:"), answered);
        EXPECT_EQ(asks, 1);
        EXPECT_EQ(typed->phrase.text, std::string(answered ? "typed" : ""));
        EXPECT_EQ(typed->state, answered ? PassphraseState::typed : PassphraseState::unavailable);
    }
    // With neither a file nor an `ask`, there is nowhere to get a passphrase from.
    PassphraseSource none;
    EXPECT_FALSE(obtain(none, "Passphrase:"));
    EXPECT_EQ(none.state, PassphraseState::unavailable);
}

}  // namespace
}  // namespace quorvane

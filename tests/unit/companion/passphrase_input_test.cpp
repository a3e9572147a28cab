#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "passphrase_buffer.h"
#include "passphrase_input.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::write_text;

// A folder of the test's own for the files it reads.
class PassphraseFileTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "quorvane-passphrase-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }

    void TearDown() override
    {
        for (const std::string& name : test::folder_entries(folder))
            static_cast<void>(std::remove(path(name).c_str()));
        static_cast<void>(rmdir(folder.c_str()));
    }

    [[nodiscard]] std::string path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
};

struct PassphraseFile {
    const char* name;
    std::string contents;
    std::string expected;
    bool carriage_return_dropped;
};

std::ostream& operator<<(std::ostream& out, const PassphraseFile& file) { return out << file.name; }

class PassphraseFileRead : public PassphraseFileTest, public ::testing::WithParamInterface<PassphraseFile> {};

TEST_P(PassphraseFileRead, TakesTheFirstLineWithoutItsEndCutToTheToolsLength)
{
    write_text(path("phrase"), GetParam().contents);
    PassphraseBuffer phrase;
    std::string error;
    bool carriage_return = !GetParam().carriage_return_dropped;
    ASSERT_TRUE(read_passphrase_file(path("phrase").c_str(), phrase, error, &carriage_return)) << error;
    EXPECT_EQ(std::string(phrase.text), GetParam().expected);
    EXPECT_EQ(carriage_return, GetParam().carriage_return_dropped);
}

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
    const std::string long_name = path(std::string(250, 'n'));
    write_text(path("long"), std::string(passphrase_line_limit + 1, 'v') + "\n");
    write_text(path("no-line-end"), std::string(std::size_t{5} << 20, 'u'));
    write_text(long_name, std::string(passphrase_line_limit + 1, 'v'));
    for (const std::string& file : {path("long"), path("no-line-end"), std::string("/dev/zero"), long_name}) {
        PassphraseBuffer phrase;
        std::string error;
        EXPECT_FALSE(read_passphrase_file(file.c_str(), phrase, error)) << file;
        EXPECT_NE(error.find(file + ": its first line is longer than 64 KiB; is it a passphrase file?"),
                  std::string::npos)
            << error;
        EXPECT_EQ(passphrase_length(phrase.text), 0u);
    }
}

TEST_F(PassphraseFileTest, UnreadablePassphraseFileIsAnErrorNamingIt)
{
    PassphraseBuffer phrase;
    std::string error;
    EXPECT_FALSE(read_passphrase_file(path("missing").c_str(), phrase, error));
    EXPECT_NE(error.find(path("missing")), std::string::npos) << error;
}

// A passphrase file that opens but cannot be read (a folder) is an error
// naming it and the system's reason, never an empty passphrase.
TEST(PassphraseFile, ReadErrorIsAnErrorNamingTheFile)
{
    const std::string folder = ::testing::TempDir();
    PassphraseBuffer phrase;
    std::string error;
    EXPECT_FALSE(read_passphrase_file(folder.c_str(), phrase, error));
    EXPECT_EQ(error, "cannot read the passphrase file " + folder + ": Is a directory");
}

}  // namespace
}  // namespace quorvane

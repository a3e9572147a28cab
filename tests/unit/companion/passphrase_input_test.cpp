#include <string>

#include <gtest/gtest.h>

#include "passphrase_buffer.h"
#include "passphrase_input.h"

namespace quorvane {
namespace {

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

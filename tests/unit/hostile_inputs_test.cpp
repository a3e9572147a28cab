#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "credentials.h"
#include "fixtures.h"
#include "messages.h"

namespace quorvane {
namespace {

using test::fixture;

std::string read_fixture(const std::string& name)
{
    std::ifstream in(fixture(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string with_crlf(const std::string& text)
{
    std::string converted;
    for (char character : text) {
        if (character == '\n')
            converted += '\r';
        converted += character;
    }
    return converted;
}

std::string random_bytes(std::size_t count)
{
    std::mt19937 generator(20261215);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// The RSA key block and its certificate, as two texts.
std::string key_block() { return read_fixture("key-only.pem"); }
std::string certificate_block() { return read_fixture("certificate-only.pem"); }

std::string with_nul_inside_key()
{
    std::string text = key_block();
    text[text.find('\n', text.find("\n\n") + 2) - 10] = '\0';
    return text + certificate_block();
}

std::string without_final_newline()
{
    std::string text = key_block() + certificate_block();
    text.pop_back();
    return text;
}

struct HostileCase {
    const char* name;
    std::string (*content)();  // made when the case runs: some are megabytes
    bool key;
    bool certificate;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class HostileInput : public ::testing::TestWithParam<HostileCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

const HostileCase hostile_cases[] = {
    {"empty", [] { return std::string(); }, false, false},
    {"binary_garbage", [] { return random_bytes(64 * 1024); }, false, false},
    // OpenSSL's reader takes a line that starts with a NUL byte for the end
    // of the input, and a block it cannot decode ends the read.
    {"garbage_then_blocks", [] { return random_bytes(64 * 1024) + "\n" + key_block() + certificate_block(); }, false,
     false},
    {"nul_lines_before_blocks", [] { return std::string("\0\0\n", 3) + key_block() + certificate_block(); }, false,
     false},
    {"nul_line_between_blocks", [] { return key_block() + std::string("\0\n", 2) + certificate_block(); }, true, false},
    {"nul_inside_key", with_nul_inside_key, false, false},
    {"nul_inside_lines_around_blocks",
     [] {
         return std::string("text\0more\n", 10) + key_block() + std::string("x\0\n", 3) + certificate_block() +
                std::string("\0", 1);
     },
     true, true},
    {"crlf_line_endings", [] { return with_crlf(key_block() + certificate_block()); }, true, true},
    {"no_final_newline", without_final_newline, true, true},
    {"megabytes_line_before_blocks",
     [] { return std::string(8 << 20, 'A') + "\n" + key_block() + certificate_block(); }, true, true},
    {"megabytes_line_without_newline", [] { return std::string(8 << 20, 'A'); }, false, false},
    {"begin_without_end", [] { return std::string("-----BEGIN RSA PRIVATE KEY-----\n") + std::string(4 << 20, 'A'); },
     false, false},

};

TEST_P(HostileInput, GivesTheReadersOutcome)
{
    const HostileCase& c = GetParam();
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvane-hostile-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path, std::ios::binary) << c.content();
    testing::internal::CaptureStderr();
    const bool key = static_cast<bool>(load_private_key(path.c_str(), test::passphrase));
    const bool certificate = static_cast<bool>(load_certificate(path.c_str()));
    testing::internal::GetCapturedStderr();
    std::filesystem::remove(path);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(certificate, c.certificate);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileInput, ::testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpecialPathCase {
    const char* name;
    std::string path;
};

class SpecialPath : public ::testing::TestWithParam<SpecialPathCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

// These open, but hold no block.
TEST_P(SpecialPath, YieldsNothingWithoutHanging)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_private_key(GetParam().path.c_str(), test::passphrase));
    EXPECT_FALSE(load_certificate(GetParam().path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(message::no_key_in_file) + "\n" + message::no_certificate_in_file + "\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, SpecialPath,
                         ::testing::Values(SpecialPathCase{"dev_null", "/dev/null"},
                                           SpecialPathCase{"directory", QUORVANE_FIXTURES_DIR}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the user may not read is a file that cannot be opened. Root reads
// anything, so as root the check runs as nobody in a process of its own.
TEST(UnreadableFile, CannotBeOpened)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "quorvane-unreadable.pem";
    std::filesystem::copy_file(fixture("rsa-plain.pem"), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                std::exit(2);
            initialise_library();
            const bool key = static_cast<bool>(load_private_key(path.c_str(), ""));
            const bool certificate = static_cast<bool>(load_certificate(path.c_str()));
            std::exit(key || certificate ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "ERRORE: impossibile accedere al certificato PEM\n"
        "ERRORE: impossibile recuperare la chiave privata dal certificato PEM\n"
        "ERRORE: impossibile accedere al certificato PEM\n"
        "ERRORE: impossibile recuperare il certificato PEM\n");
    std::filesystem::remove(path);
}

// Errors the library queued in one read, or before it, must not change the next.
TEST(ErrorQueue, DoesNotCarryOverBetweenReads)
{
    initialise_library();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_private_key(fixture("rsa-aes-256-cbc.pem").c_str(), test::other_passphrase));
    EXPECT_EQ(ERR_peek_error(), 0UL);
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
    EXPECT_TRUE(load_private_key(fixture("rsa-aes-256-cbc.pem").c_str(), test::passphrase));
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    EXPECT_TRUE(load_certificate(fixture("rsa-aes-256-cbc.pem").c_str()));
    EXPECT_EQ(ERR_peek_error(), 0UL);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quorvane

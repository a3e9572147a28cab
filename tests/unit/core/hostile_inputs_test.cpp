#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "credential_file.h"
#include "credentials.h"
#include "fixtures.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::fixture;
using test::read_text;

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
std::string key_block() { return read_text(fixture("key-only.pem")); }
std::string certificate_block() { return read_text(fixture("certificate-only.pem")); }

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

// `name` with the first `from` in it replaced by `to`.
std::string fixture_with(const std::string& name, const std::string& from, const std::string& to)
{
    std::string text = read_text(fixture(name));
    const std::size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

// The key block with lines added to its header, after the DEK-Info line,
// until the header is `size` bytes long.
std::string key_with_header_of(std::size_t size)
{
    std::string text = key_block();
    const std::size_t header_start = text.find('\n') + 1;
    const std::size_t header_end = text.find("\n\n") + 1;
    std::string padding;
    for (std::size_t missing = size - (header_end - header_start); missing > 0;) {
        const std::size_t line = missing >= 200 ? 100 : missing <= 100 ? missing : missing / 2;
        padding += std::string(line - 1, 'p') + "\n";
        missing -= line;
    }
    return text.insert(header_end, padding);
}

// `name` with the data lines of its first block, an encrypted one, wrapped
// at `columns` characters instead of 64.
std::string fixture_rewrapped(const std::string& name, std::size_t columns)
{
    const std::string text = read_text(fixture(name));
    const std::size_t data_start = text.find("\n\n") + 2;
    const std::size_t data_end = text.find("-----END", data_start);
    std::string data;
    for (char character : text.substr(data_start, data_end - data_start))
        if (character != '\n')
            data += character;
    std::string wrapped;
    for (std::size_t at = 0; at < data.size(); at += columns)
        wrapped += data.substr(at, columns) + "\n";
    return text.substr(0, data_start) + wrapped + text.substr(data_end);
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
    // Garbage with no line that starts with a NUL byte, which the reader
    // takes for the end of the input, nor a BEGIN line is passed over.
    {"garbage_then_blocks", [] { return random_bytes(64 * 1024) + "\n" + key_block() + certificate_block(); }, true,
     true},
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
    // The header kept is bounded: a key block whose header reaches the bound
    // still opens, one byte more and it is refused.
    {"header_at_the_limit", [] { return key_with_header_of(16 * 1024); }, true, false},
    {"header_one_byte_past_the_limit", [] { return key_with_header_of(16 * 1024 + 1); }, false, false},
    // Encryption headers are matched whole: a cut cipher name or a changed
    // Proc-Type is not the accepted header, whatever it decrypts with.
    {"cipher_name_cut_short",
     [] { return fixture_with("rsa-aes-128-cbc.pem", "DEK-Info: AES-128-CBC,", "DEK-Info: AES-128,"); }, false, true},
    {"proc_type_not_encrypted",
     [] { return fixture_with("rsa-aes-128-cbc.pem", "Proc-Type: 4,ENCRYPTED", "Proc-Type: 4,ENCRYPTEX"); }, false,
     true},
    // After encryption headers every data line but the last is a whole one
    // of 64 characters: a key block wrapped shorter is refused, though its
    // bytes decrypt, and the certificate read ends on it too.
    {"encrypted_key_wrapped_at_48_columns", [] { return fixture_rewrapped("rsa-aes-256-cbc.pem", 48); }, false, false},
    // The END line must repeat the BEGIN line's label whole: a label that
    // differs in any one character ends the read with the key block refused.
    {"end_label_differs_in_first_character",
     [] { return fixture_with("rsa-plain.pem", "-----END RSA PRIVATE KEY", "-----END XSA PRIVATE KEY"); }, false,
     false},
    {"end_label_differs_in_a_middle_character",
     [] { return fixture_with("rsa-plain.pem", "-----END RSA PRIVATE KEY", "-----END RSA PRIVATX KEY"); }, false,
     false},
    {"end_label_differs_in_last_character",
     [] { return fixture_with("rsa-plain.pem", "-----END RSA PRIVATE KEY", "-----END RSA PRIVATE KEX"); }, false,
     false},
};

TEST_P(HostileInput, GivesTheReadersOutcome)
{
    const HostileCase& c = GetParam();
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvane-hostile-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path, std::ios::binary) << c.content();
    ReadReport report;
    const bool key = static_cast<bool>(load_private_key(path.c_str(), test::passphrase, report));
    const bool certificate = static_cast<bool>(load_certificate(path.c_str(), prompt_on_console, report));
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
    ReadReport report;
    EXPECT_FALSE(load_private_key(GetParam().path.c_str(), test::passphrase, report));
    EXPECT_EQ(report.finding, Finding::no_suitable_block);
    EXPECT_FALSE(load_certificate(GetParam().path.c_str(), prompt_on_console, report));
    EXPECT_EQ(report.finding, Finding::no_suitable_block);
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
            ReadReport key_report;
            ReadReport certificate_report;
            const bool key = static_cast<bool>(load_private_key(path.c_str(), "", key_report));
            const bool certificate =
                static_cast<bool>(load_certificate(path.c_str(), prompt_on_console, certificate_report));
            const bool neither_opened =
                key_report.finding == Finding::cannot_open && certificate_report.finding == Finding::cannot_open;
            std::exit(key || certificate || !neither_opened ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}

// Errors the library queued in one read, or before it, must not change the next.
TEST(ErrorQueue, DoesNotCarryOverBetweenReads)
{
    initialise_library();
    ReadReport report;
    EXPECT_FALSE(load_private_key(fixture("rsa-aes-256-cbc.pem").c_str(), test::other_passphrase, report));
    EXPECT_EQ(ERR_peek_error(), 0UL);
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
    EXPECT_TRUE(load_private_key(fixture("rsa-aes-256-cbc.pem").c_str(), test::passphrase, report));
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    EXPECT_TRUE(load_certificate(fixture("rsa-aes-256-cbc.pem").c_str(), prompt_on_console, report));
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

std::filesystem::path temporary_path(const char* kind)
{
    return std::filesystem::temp_directory_path() /
           ("quorvane-" + std::string(kind) + "-" + std::to_string(::getpid()) + ".pem");
}

struct BlockLineCase {
    const char* name;
    std::string content;
    Finding finding;
    long line;
};

std::ostream& operator<<(std::ostream& out, const BlockLineCase& c) { return out << c.name; }

// A key block of `lines` whole data lines and no header; its data is no key.
std::string key_block_without_header(int lines)
{
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (int line = 0; line < lines; ++line)
        text += std::string(64, 'A') + "\n";
    return text + "-----END RSA PRIVATE KEY-----\n";
}

class KeyReadReport : public ::testing::TestWithParam<BlockLineCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

// The line the key read reports is the deciding, or the refused, block's
// "-----BEGIN " line, whichever lines were passed over before it.
TEST_P(KeyReadReport, NamesTheLineOfTheBlockThatDecided)
{
    const BlockLineCase& c = GetParam();
    const std::filesystem::path path = temporary_path("block-line");
    std::ofstream(path, std::ios::binary) << c.content;
    ReadReport report;
    load_private_key(path.c_str(), test::passphrase, report);
    std::filesystem::remove(path);
    EXPECT_EQ(report.finding, c.finding);
    EXPECT_EQ(report.block_line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeyReadReport,
    ::testing::Values(BlockLineCase{"after_a_certificate", certificate_block() + key_block(), Finding::object_read, 13},
                      BlockLineCase{"refused_begin_line_without_newline", "text\n-----BEGIN RSA PRIVATE KEY-----",
                                    Finding::refused_block, 2},
                      BlockLineCase{"refused_after_a_long_line",
                                    std::string(300, 'x') + "\n-----BEGIN A-----\nQU*D\n-----END A-----\n",
                                    Finding::refused_block, 2},
                      // The header bound is for header lines: data past it is data.
                      BlockLineCase{"data_longer_than_the_header_limit", "x\n" + key_block_without_header(300),
                                    Finding::not_decodable, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Each read overwrites the part of the buffer the last one filled; what the
// buffer ever held, the first and fullest read included, is wiped on close.
TEST(CredentialFileBuffer, IsWipedWholeOnClose)
{
    const std::filesystem::path path = temporary_path("buffer");
    std::ofstream(path, std::ios::binary) << std::string(CredentialFile::buffer_size + 100, 'K');
    auto file = std::make_unique<CredentialFile>();
    ASSERT_TRUE(open_credential_file(path.c_str(), *file));
    int reads = 0;
    for (; refill(*file); ++reads)
        file->start = file->end;
    file->close();
    std::filesystem::remove(path);
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(std::all_of(file->buffer, file->buffer + CredentialFile::buffer_size,
                            [](unsigned char byte) { return byte == 0; }));
}

// A FIFO is opened without waiting for a writer, but once one is there its
// bytes are waited for, however late they come.
TEST(FifoInput, BytesThatComeLateAreRead)
{
    initialise_library();
    const std::filesystem::path path = temporary_path("fifo");
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Open for reading and writing, it holds a writer without waiting for a reader.
    const int writer = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    const std::string content = key_block();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        static_cast<void>(::write(writer, content.data(), content.size()));
        ::close(writer);
    });
    ReadReport report;
    const bool key = static_cast<bool>(load_private_key(path.c_str(), test::passphrase, report));
    late.join();
    std::filesystem::remove(path);
    EXPECT_TRUE(key);
}

}  // namespace
}  // namespace quorvane

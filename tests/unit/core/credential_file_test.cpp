#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "credential_file.h"
#include "credential_test_files.h"
#include "credentials.h"

namespace quorvane {
namespace {

using test::key_block;
using test::temporary_path;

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

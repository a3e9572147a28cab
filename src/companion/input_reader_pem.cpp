#include "input_reader_pem.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "credential_file.h"

namespace quorvane {
namespace {

#ifdef _WIN32
int open_pipe(int (&ends)[2]) { return _pipe(ends, CredentialFile::buffer_size, _O_BINARY); }
#else
int open_pipe(int (&ends)[2]) { return ::pipe(ends); }
#endif

void write_all(int descriptor, const unsigned char* data, std::size_t length) noexcept
{
    // The scanner reads at most a buffer at a time; so is the text written.
    while (length > 0) {
        const std::size_t piece = length < CredentialFile::buffer_size ? length : CredentialFile::buffer_size;
        const auto written = ::write(descriptor, data, static_cast<unsigned>(piece));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    static_cast<void>(::close(descriptor));
}

// The text in memory as the file the scanner reads: the read end of a pipe
// that a thread of its own fills, so that the scanner's own line reading,
// buffer and all, frames it.
struct TextFeed {
    std::unique_ptr<CredentialFile> file = make_credential_file();
    std::thread writer;

    TextFeed() = default;
    TextFeed(const TextFeed&) = delete;
    TextFeed& operator=(const TextFeed&) = delete;

    // The writer ends once its bytes are read: what the scanner left is
    // read and dropped before it is joined.
    ~TextFeed()
    {
        if (writer.joinable()) {
            while (refill(*file))
                file->start = file->end;
            writer.join();
        }
    }
};

bool open_feed(const unsigned char* data, std::size_t length, TextFeed& feed)
{
    int ends[2] = {-1, -1};
    if (open_pipe(ends) != 0)
        return false;
    adopt_descriptor(ends[0], *feed.file);
    try {
        feed.writer = std::thread(write_all, ends[1], data, length);
    } catch (const std::system_error&) {
        static_cast<void>(::close(ends[1]));
        return false;
    }
    return true;
}

bool never_suits(const std::string& /*label*/) { return false; }
bool always_suits(const std::string& /*label*/) { return true; }

// The BEGIN lines of the blocks the scanner frames: it numbers the lines of
// one read, and a read that stops at each block would count from there.
bool begin_lines_of(const unsigned char* data, std::size_t length, std::vector<long>& lines)
{
    TextFeed feed;
    if (!open_feed(data, length, feed))
        return false;
    PemBlock block;
    static_cast<void>(read_first_suitable_block(*feed.file, never_suits, block,
                                                [&](const PemBlock& passed) { lines.push_back(passed.line); }));
    return true;
}

}  // namespace

PemFraming frame_pem_text(const unsigned char* data, std::size_t length)
{
    std::vector<long> lines;
    const bool read = begin_lines_of(data, length, lines);
    return PemFraming{read, lines.size()};
}

PemFraming take_pem_blocks(const unsigned char* data, std::size_t length, const FramedBlockTaker& take)
{
    std::vector<long> lines;
    if (!begin_lines_of(data, length, lines))
        return PemFraming{};
    TextFeed feed;
    if (!open_feed(data, length, feed))
        return PemFraming{};
    PemFraming framing{true, 0};
    PemBlock block;
    while (framing.blocks < lines.size() &&
           read_first_suitable_block(*feed.file, always_suits, block) == ScanEnd::block_read) {
        take(framing.blocks, lines[framing.blocks], block);
        ++framing.blocks;
    }
    return framing;
}

}  // namespace quorvane

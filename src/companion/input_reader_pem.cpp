#include "input_reader_pem.h"

#include <vector>

#include "credential_file.h"

namespace quorvane {
namespace {

bool never_suits(const std::string& /*label*/) { return false; }
bool always_suits(const std::string& /*label*/) { return true; }

// The BEGIN lines of the blocks the scanner frames: it numbers the lines of
// one read, and a read that stops at each block would count from there.
std::vector<long> begin_lines_of(const unsigned char* data, std::size_t length)
{
    std::vector<long> lines;
    const auto file = make_credential_file();
    adopt_text(data, length, *file);
    PemBlock block;
    static_cast<void>(read_first_suitable_block(*file, never_suits, block,
                                                [&](const PemBlock& passed) { lines.push_back(passed.line); }));
    return lines;
}

}  // namespace

std::size_t frame_pem_text(const unsigned char* data, std::size_t length)
{
    return begin_lines_of(data, length).size();
}

std::size_t take_pem_blocks(const unsigned char* data, std::size_t length, const FramedBlockTaker& take)
{
    const std::vector<long> lines = begin_lines_of(data, length);
    const auto file = make_credential_file();
    adopt_text(data, length, *file);
    std::size_t taken = 0;
    PemBlock block;
    while (taken < lines.size() && read_first_suitable_block(*file, always_suits, block) == ScanEnd::block_read) {
        take(taken, lines[taken], block);
        ++taken;
    }
    return taken;
}

}  // namespace quorvane

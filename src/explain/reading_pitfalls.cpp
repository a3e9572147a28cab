#include "reading_pitfalls.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "credential_file.h"
#include "pem_base64.h"
#include "pem_scanner.h"

namespace quorvane {
namespace {

constexpr std::size_t mark_length = sizeof utf8_byte_order_mark - 1;
constexpr std::size_t begin_length = sizeof pem_begin_marker - 1;
constexpr std::size_t end_length = sizeof pem_end_marker - 1;
// Enough of a line's start for its marker and a label of any usual length.
constexpr std::size_t kept_start = 128;
// The most of each kind that is kept, and the most of a file that is looked at.
constexpr std::size_t kept_pitfalls = 16;
constexpr std::size_t looked_at = std::size_t{4} << 20;

// A BEGIN line's label: the text up to its closing dashes.
std::string label_of(const char* text, std::size_t length)
{
    const char* dashes = static_cast<const char*>(std::memchr(text, '-', length));
    return {text, dashes != nullptr ? static_cast<std::size_t>(dashes - text) : length};
}

constexpr std::size_t no_text = static_cast<std::size_t>(-1);

struct LineScan {
    char start[kept_start] = {};
    std::size_t kept = 0;
    std::size_t base64 = 0;
    long number = 1;
    bool in_block = false;
    LongBase64Line block;
    bool block_long = false;
    std::size_t offset = 0;           // bytes of the line so far
    std::size_t text_from = no_text;  // the offset of the line's first byte that is not a blank
    std::size_t matched = 0;          // of the BEGIN marker, ending at the byte before
    bool capturing = false;           // the label of a glued BEGIN line
    bool past_ctrl_z = false;         // the read has ended at a Ctrl-Z
    bool mid_line = false;            // on the Ctrl-Z's line, after it
    GluedBeginLine glued;
};

constexpr std::size_t dashes = 5;
constexpr std::size_t longest_label = 64;

// Follows the BEGIN marker through a line, and takes the label of one
// glued after other text where the reader does not look for it.
void look_for_glued_begin(LineScan& scan, unsigned char byte, ReadingPitfalls& pitfalls)
{
    if (scan.text_from == no_text && byte != ' ' && byte != '\t')
        scan.text_from = scan.offset;
    if (scan.capturing) {
        if (byte != '-' && scan.glued.label.size() < longest_label) {
            scan.glued.label += static_cast<char>(byte);
            return;
        }
        scan.capturing = false;
        if (pitfalls.glued_begin_lines.size() < kept_pitfalls)
            pitfalls.glued_begin_lines.push_back(scan.glued);
    }
    constexpr std::size_t marker_length = begin_length;
    if (byte == static_cast<unsigned char>(pem_begin_marker[scan.matched]))
        ++scan.matched;
    else if (byte != '-' || scan.matched < dashes)
        scan.matched = byte == '-' ? 1 : 0;
    if (scan.matched < marker_length)
        return;
    scan.matched = 0;
    const std::size_t start = scan.offset + 1 - marker_length;
    const bool after_mark = start == mark_length && std::memcmp(scan.start, utf8_byte_order_mark, mark_length) == 0;
    // Indentation is text damage of its own, which the converter repairs.
    if (start % line_piece_length == 0 || after_mark || start == scan.text_from)
        return;
    scan.capturing = true;
    scan.glued = {scan.number, start, {}};
}

void end_line(LineScan& scan, ReadingPitfalls& pitfalls)
{
    const char* text = scan.start;
    if (scan.kept > mark_length + begin_length && std::memcmp(text, utf8_byte_order_mark, mark_length) == 0 &&
        std::memcmp(text + mark_length, pem_begin_marker, begin_length) == 0 &&
        pitfalls.marked_begin_lines.size() < kept_pitfalls) {
        const std::size_t at = mark_length + begin_length;
        pitfalls.marked_begin_lines.push_back({scan.number, label_of(text + at, scan.kept - at)});
    } else if (scan.kept >= begin_length && std::memcmp(text, pem_begin_marker, begin_length) == 0) {
        const std::size_t at = begin_length;
        scan.in_block = true;
        scan.block_long = false;
        scan.block = {scan.number, label_of(text + at, scan.kept - at), 0, 0};
    } else if (scan.kept >= end_length && std::memcmp(text, pem_end_marker, end_length) == 0) {
        scan.in_block = false;
    } else if (scan.in_block && !scan.block_long && scan.base64 >= longest_base64_line &&
               pitfalls.long_lines.size() < kept_pitfalls) {
        scan.block_long = true;
        scan.block.line = scan.number;
        scan.block.characters = scan.base64;
        pitfalls.long_lines.push_back(scan.block);
    }
    if (scan.capturing && pitfalls.glued_begin_lines.size() < kept_pitfalls)
        pitfalls.glued_begin_lines.push_back(scan.glued);
    scan.capturing = false;
    scan.matched = 0;
    scan.offset = 0;
    scan.text_from = no_text;
    scan.kept = 0;
    scan.base64 = 0;
    ++scan.number;
}

// Past the Ctrl-Z that ended the read: only the BEGIN lines, which that
// read never reaches.
void look_past_the_end(LineScan& scan, unsigned char byte, ReadingPitfalls& pitfalls)
{
    if (byte != '\n') {
        if (!scan.mid_line && scan.kept < kept_start)
            scan.start[scan.kept++] = static_cast<char>(byte);
        return;
    }
    std::vector<BeginLine>& after = pitfalls.ctrl_z_end.begin_lines_after;
    if (!scan.mid_line && scan.kept >= begin_length && std::memcmp(scan.start, pem_begin_marker, begin_length) == 0 &&
        after.size() < kept_pitfalls)
        after.push_back({scan.number, label_of(scan.start + begin_length, scan.kept - begin_length)});
    scan.mid_line = false;
    scan.kept = 0;
    ++scan.number;
}

}  // namespace

ReadingPitfalls find_reading_pitfalls(const char* path, TextEnd end)
{
    ReadingPitfalls pitfalls;
    auto file = make_credential_file();
    if (!open_credential_file(path, *file))
        return pitfalls;
#ifdef _WIN32
    // The bytes as they are: a Ctrl-Z is looked for, not obeyed.
    static_cast<void>(_setmode(file->descriptor, _O_BINARY));
#endif
    LineScan scan;
    std::size_t seen = 0;
    while (seen < looked_at && (file->start < file->end || refill(*file))) {
        for (; file->start < file->end && seen < looked_at; ++file->start, ++seen) {
            const unsigned char byte = file->buffer[file->start];
            if (scan.past_ctrl_z) {
                look_past_the_end(scan, byte, pitfalls);
                continue;
            }
            if (byte == ctrl_z && end == TextEnd::ctrl_z) {
                // The line ends where the read does.
                pitfalls.ctrl_z_end.line = scan.number;
                end_line(scan, pitfalls);
                scan.number = pitfalls.ctrl_z_end.line;
                scan.past_ctrl_z = scan.mid_line = true;
                continue;
            }
            if (byte == '\n') {
                end_line(scan, pitfalls);
                continue;
            }
            if (scan.kept < kept_start)
                scan.start[scan.kept++] = static_cast<char>(byte);
            scan.base64 += counts_toward_line(byte) ? 1 : 0;
            look_for_glued_begin(scan, byte, pitfalls);
            ++scan.offset;
        }
    }
    if (!scan.past_ctrl_z && (scan.kept > 0 || scan.base64 > 0))
        end_line(scan, pitfalls);
    OPENSSL_cleanse(scan.start, sizeof scan.start);
    OPENSSL_cleanse(scan.glued.label.data(), scan.glued.label.size());
    return pitfalls;
}

}  // namespace quorvane

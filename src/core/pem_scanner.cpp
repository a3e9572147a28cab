#include "pem_scanner.h"

#include <algorithm>
#include <cstring>
#include <new>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pem_base64.h"

namespace quorvane {
namespace {

// The reader's line buffer: it reads a file with fgets into 254 bytes, so
// a line longer than 253 bytes arrives in pieces, each taken as a line of
// its own. After its clean-up a piece has at most 253 bytes, a newline and
// a NUL.
constexpr std::size_t line_piece = line_piece_length;
constexpr char tail_marker[] = "-----\n";
constexpr int begin_length = sizeof pem_begin_marker - 1;
constexpr int end_length = sizeof pem_end_marker - 1;
constexpr int tail_length = sizeof tail_marker - 1;
// A data line after a header is 64 characters and its newline; any other
// length makes it the last.
constexpr int full_data_line = pem_data_line_length + 1;

struct LineBuffer {
    char text[line_piece + 3];
};

bool starts_with(const char* text, const char* prefix, std::size_t length)
{
    return std::strncmp(text, prefix, length) == 0;
}

// The input as the reader sees it, and how many lines it has ended so far.
struct Input {
    CredentialFile& file;
    long lines_ended = 0;
};

// fgets on the file and the length up to the first NUL: a piece that starts
// with a NUL, like the end of the input, reads as nothing.
int read_line(Input& input, LineBuffer& line)
{
    CredentialFile& file = input.file;
    std::size_t copied = 0;
    while (copied < line_piece) {
        if (file.start == file.end && !refill(file))
            break;
        const std::size_t wanted = std::min(file.end - file.start, line_piece - copied);
        const unsigned char* from = file.buffer + file.start;
        const auto* newline = static_cast<const unsigned char*>(std::memchr(from, '\n', wanted));
        const std::size_t taken = newline != nullptr ? static_cast<std::size_t>(newline - from) + 1 : wanted;
        std::memcpy(line.text + copied, from, taken);
        file.start += taken;
        copied += taken;
        if (newline != nullptr) {
            ++input.lines_ended;
            break;
        }
    }
    line.text[copied] = '\0';
    return static_cast<int>(std::strlen(line.text));
}

// The reader's clean-up of a line: trailing bytes up to ' ' are dropped, as
// its signed char compares them (so bytes from 0x80 up too), and one newline
// ends the line.
int sanitize_line(LineBuffer& line, int length)
{
    char* text = line.text;
    while (length >= 0 && static_cast<signed char>(text[length]) <= ' ')
        --length;
    ++length;
    text[length++] = '\n';
    text[length] = '\0';
    return length;
}

// Reads and cleans up the next line; false when nothing was read.
bool next_line(Input& input, LineBuffer& line, int& length)
{
    length = read_line(input, line);
    if (length <= 0)
        return false;
    length = sanitize_line(line, length);
    return true;
}

// Whether the 64 bytes at `text` are all of the base64 alphabet.
bool all_of_alphabet(const unsigned char* text)
{
#ifdef __SSE2__
    // A range [low, low + width) moved to the bottom of the signed bytes
    // is one comparison; '+' and '/' differ only in the bit 0x04.
    const auto in_range = [](__m128i bytes, char low, int width) {
        const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - low)));
        return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + width)));
    };
    __m128i all = _mm_set1_epi8(-1);
    for (int offset = 0; offset < 64; offset += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + offset));
        const __m128i letter = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
        const __m128i digit = in_range(bytes, '0', 10);
        const __m128i sign = _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x04)), _mm_set1_epi8('/'));
        all = _mm_and_si128(all, _mm_or_si128(_mm_or_si128(letter, digit), sign));
    }
    return _mm_movemask_epi8(all) == 0xFFFF;
#else
    for (int offset = 0; offset < 64; ++offset) {
        const unsigned char byte = text[offset];
        if (!((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
              byte == '+' || byte == '/'))
            return false;
    }
    return true;
#endif
}

// How many whole lines of 64 base64 characters and a newline stand next in
// the file's buffer. Such a line is neither blank nor an end line, the
// reader's clean-up leaves it as it is, and both parts of a body take it.
std::size_t full_alphabet_lines_ahead(const CredentialFile& file)
{
    std::size_t lines = 0;
    for (const unsigned char* text = file.buffer + file.start;
         file.end - (file.start + lines * full_data_line) >= full_data_line && text[full_data_line - 1] == '\n' &&
         all_of_alphabet(text);
         text += full_data_line)
        ++lines;
    return lines;
}

bool find_begin_line(Input& input, LineBuffer& line, PemBlock& block)
{
    for (;;) {
        const long line_number = input.lines_ended + 1;
        int length = 0;
        if (!next_line(input, line, length))
            return false;
        if (starts_with(line.text, pem_begin_marker, begin_length) && length >= begin_length + tail_length &&
            starts_with(line.text + length - tail_length, tail_marker, tail_length)) {
            block.line = line_number;
            block.label.assign(line.text + begin_length, static_cast<std::size_t>(length - begin_length - tail_length));
            return true;
        }
    }
}

enum class BodyEnd { complete, refused, header_too_long, out_of_memory };

// One part of a block's body: its text kept, when it is the block taken, or
// only decoded to check it when the block is passed over; for a block
// listed, its first bytes too.
struct BodyPart {
    Base64Decoder check;
    BufMemPtr text;
    std::string* excerpt = nullptr;

    bool append(const char* line, int length)
    {
        if (excerpt != nullptr && excerpt->size() < header_limit)
            excerpt->append(line, std::min(static_cast<std::size_t>(length), header_limit - excerpt->size()));
        if (!text) {
            check.feed(reinterpret_cast<const unsigned char*>(line), static_cast<std::size_t>(length));
            return true;
        }
        const std::size_t used = text->length;
        if (BUF_MEM_grow_clean(text.get(), used + static_cast<std::size_t>(length)) == 0)
            return false;
        std::memcpy(text->data + used, line, static_cast<std::size_t>(length));
        return true;
    }

    // Takes the whole alphabet lines ahead in the file as this part's, when
    // it only checks its data; how many it took.
    std::size_t take_full_lines(Input& input)
    {
        if (text || excerpt != nullptr)
            return 0;
        CredentialFile& file = input.file;
        const std::size_t lines = full_alphabet_lines_ahead(file);
        if (lines == 0 || !check.feed_full_lines(lines))
            return 0;
        file.start += lines * full_data_line;
        input.lines_ended += static_cast<long>(lines);
        return lines;
    }

    [[nodiscard]] std::size_t kept() const { return text ? text->length : 0; }
};

// The block's data decoded in place, and its header kept.
BodyEnd decode_block_data(BodyPart& header, BodyPart& data, PemBlock& block)
{
    if (header.text)
        block.header.assign(header.text->data, header.text->length);
    std::size_t decoded = 0;
    const Base64End end =
        decode_base64_in_place(reinterpret_cast<unsigned char*>(data.text->data), data.text->length, decoded);
    if (end != Base64End::decoded)
        return BodyEnd::refused;
    block.length = static_cast<long>(decoded);
    block.data = std::move(data.text);
    return BodyEnd::complete;
}

// Whether `line` is the end line of the block: the label and the tail, exact.
bool is_end_line_of(const LineBuffer& line, const PemBlock& block)
{
    const char* name = line.text + end_length;
    return starts_with(line.text, pem_end_marker, end_length) &&
           starts_with(name, block.label.c_str(), block.label.size()) &&
           starts_with(name + block.label.size(), tail_marker, tail_length);
}

// The data lines after a blank line: lines of 64 characters until one of
// another length, which is the last; the line after it must be the end line.
BodyEnd read_data_after_header(Input& input, LineBuffer& line, BodyPart& data, const PemBlock& block)
{
    for (;;) {
        if (data.take_full_lines(input) > 0)
            continue;
        int length = 0;
        if (!next_line(input, line, length))
            return BodyEnd::refused;
        const bool last = length != full_data_line;
        if (starts_with(line.text, pem_end_marker, end_length))
            break;
        if (length > full_data_line)
            return BodyEnd::refused;
        if (!data.append(line.text, length))
            return BodyEnd::out_of_memory;
        if (last) {
            if (!next_line(input, line, length))
                return BodyEnd::refused;
            break;
        }
    }
    return is_end_line_of(line, block) ? BodyEnd::complete : BodyEnd::refused;
}

// The body of a block up to its end line. The lines before a blank line (or
// a line that reads as nothing) are its header; when the end line comes
// first, they are its data and the block has no header. `keep` keeps the
// text of the block taken; `list` keeps the first bytes of a passed-over
// block's header.
BodyEnd read_block_body(Input& input, LineBuffer& line, bool keep, bool list, PemBlock& block)
{
    BodyPart before_blank;
    BodyPart after_blank;
    std::string excerpt;
    if (keep) {
        before_blank.text.reset(BUF_MEM_new_ex(BUF_MEM_FLAG_SECURE));
        after_blank.text.reset(BUF_MEM_new_ex(BUF_MEM_FLAG_SECURE));
        if (!before_blank.text || !after_blank.text)
            return BodyEnd::out_of_memory;
    } else if (list) {
        before_blank.excerpt = &excerpt;
    }
    bool end_line_first = false;
    for (;;) {
        if (before_blank.take_full_lines(input) > 0)
            continue;
        int length = 0;
        if (!next_line(input, line, length) || line.text[0] == '\n')
            break;
        if (starts_with(line.text, pem_end_marker, end_length)) {
            end_line_first = true;
            break;
        }
        if (!before_blank.append(line.text, length))
            return BodyEnd::out_of_memory;
    }

    BodyEnd end = BodyEnd::complete;
    BodyPart* data = &before_blank;
    BodyPart* header = nullptr;
    if (end_line_first) {
        if (!is_end_line_of(line, block))
            return BodyEnd::refused;
    } else {
        if (keep && before_blank.kept() > header_limit)
            return BodyEnd::header_too_long;
        end = read_data_after_header(input, line, after_blank, block);
        if (end != BodyEnd::complete)
            return end;
        header = &before_blank;
        data = &after_blank;
    }
    if (keep) {
        BodyPart no_header;
        return decode_block_data(header != nullptr ? *header : no_header, *data, block);
    }
    if (list && header != nullptr)
        block.header = std::move(excerpt);
    return data->check.finish() == Base64End::decoded ? BodyEnd::complete : BodyEnd::refused;
}

ScanEnd scan_end_of(BodyEnd end)
{
    switch (end) {
    case BodyEnd::complete:
        return ScanEnd::block_read;
    case BodyEnd::header_too_long:
        return ScanEnd::header_too_long;
    case BodyEnd::out_of_memory:
        return ScanEnd::out_of_memory;
    case BodyEnd::refused:
        break;
    }
    return ScanEnd::refused_block;
}

}  // namespace

ScanEnd read_first_suitable_block(CredentialFile& file, const LabelFilter& suits, PemBlock& block,
                                  const BlockVisitor& passed_over)
{
    Input input{file};
    LineBuffer line;
    const bool list = static_cast<bool>(passed_over);
    try {
        for (;;) {
            block.header.clear();
            if (!find_begin_line(input, line, block)) {
                OPENSSL_cleanse(line.text, sizeof line.text);
                return ScanEnd::input_ended;
            }
            const bool suitable = suits(block.label);
            const BodyEnd end = read_block_body(input, line, suitable, list, block);
            if (suitable || end != BodyEnd::complete) {
                OPENSSL_cleanse(line.text, sizeof line.text);
                return scan_end_of(end);
            }
            if (list)
                passed_over(block);
        }
    } catch (const std::bad_alloc&) {
        OPENSSL_cleanse(line.text, sizeof line.text);
        return ScanEnd::out_of_memory;
    }
}

}  // namespace quorvane

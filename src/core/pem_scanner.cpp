#include "pem_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <openssl/evp.h>

namespace quorvane {
namespace {

// The reader's line buffer: BIO_gets on a file reads at most 254 bytes, so a
// longer line arrives in pieces, each taken as a line of its own.
constexpr std::size_t line_size = 255;
constexpr char begin_marker[] = "-----BEGIN ";
constexpr char end_marker[] = "-----END ";
constexpr char tail_marker[] = "-----\n";
constexpr int begin_length = sizeof begin_marker - 1;
constexpr int end_length = sizeof end_marker - 1;
constexpr int tail_length = sizeof tail_marker - 1;
// A data line after a header is at most 64 characters and its newline.
constexpr std::size_t full_data_line = 65;

struct LineBuffer {
    char text[line_size + 1];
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

// BIO_gets on a file: fgets, and the length up to the first NUL; a line that
// starts with a NUL reads as the end of the input.
int read_line(Input& input, LineBuffer& line)
{
    CredentialFile& file = input.file;
    std::size_t copied = 0;
    while (copied < line_size - 1) {
        if (file.start == file.end && !refill(file))
            break;
        const std::size_t wanted = std::min(file.end - file.start, line_size - 1 - copied);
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

// The reader's clean-up of a line: a UTF-8 byte order mark is dropped from the
// first line it reads for a block, trailing bytes up to ' ' (as its plain
// char compares them) are dropped, and one newline ends the line.
int sanitize_line(LineBuffer& line, int length, bool first_line)
{
    char* text = line.text;
    if (first_line && length > 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        std::memmove(text, text + 3, static_cast<std::size_t>(length - 3));
        text[length - 3] = '\0';
        length -= 3;
    }
    while (length >= 0 && text[length] <= ' ')
        --length;
    ++length;
    text[length++] = '\n';
    text[length] = '\0';
    return length;
}

// What EVP_DecodeUpdate and EVP_DecodeFinal accept, over the whole of a
// block's data in one pass, without producing the bytes: the alphabet, '='
// padding (at most two, nothing of the alphabet after it), white space and
// line ends anywhere, '-' ending the data, and whole groups of four.
enum Base64Kind : unsigned char { invalid, alphabet, padding, ignored, stop };

constexpr std::array<Base64Kind, 256> make_base64_kinds()
{
    std::array<Base64Kind, 256> table{};
    for (int byte = 'A'; byte <= 'Z'; ++byte)
        table[byte] = table[byte + ('a' - 'A')] = alphabet;
    for (int byte = '0'; byte <= '9'; ++byte)
        table[byte] = alphabet;
    table['+'] = table['/'] = alphabet;
    table['='] = padding;
    table[' '] = table['\t'] = table['\n'] = table['\r'] = ignored;
    table['-'] = stop;
    return table;
}

constexpr std::array<Base64Kind, 256> base64_kinds = make_base64_kinds();

class Base64Check {
  public:
    void feed(const char* text, int length)
    {
        for (int i = 0; i < length && !stopped_; ++i) {
            const Base64Kind kind = base64_kinds[static_cast<unsigned char>(text[i])];
            if (kind == alphabet && padding_seen_ == 0)
                ++significant_;
            else if (kind != ignored)
                feed_unusual(kind);
        }
    }

    // `count` bytes of the alphabet, as feed() would take them.
    void feed_alphabet_run(std::size_t count)
    {
        if (stopped_)
            return;
        if (padding_seen_ == 0) {
            significant_ += count;
        } else {
            valid_ = false;
            stopped_ = true;
        }
    }

    // The reader also refuses a block whose data decodes to no bytes at all.
    [[nodiscard]] bool accepted() const { return valid_ && significant_ > 0 && significant_ % 4 == 0; }

  private:
    void feed_unusual(Base64Kind kind)
    {
        if (kind == invalid || kind == alphabet || (kind == padding && ++padding_seen_ > 2)) {
            valid_ = false;
            stopped_ = true;
        } else if (kind == stop) {
            valid_ = significant_ % 4 == 0;
            stopped_ = true;
        } else {
            ++significant_;
        }
    }

    std::size_t significant_ = 0;
    int padding_seen_ = 0;
    bool stopped_ = false;
    bool valid_ = true;
};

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
    bool all = true;
    for (int offset = 0; offset < 64; ++offset)
        all &= base64_kinds[text[offset]] == alphabet;
    return all;
#endif
}

// Takes whole data lines of 64 base64 characters and a newline straight
// from the file's buffer, the common lines of a block passed over, and
// returns how many. Such a line is neither a header, a blank line nor an end
// line, and the reader's clean-up leaves it as it is.
std::size_t take_full_alphabet_lines(Input& input)
{
    CredentialFile& file = input.file;
    std::size_t lines = 0;
    for (const unsigned char* text = file.buffer + file.start;
         file.end - file.start >= full_data_line && text[full_data_line - 1] == '\n' && all_of_alphabet(text);
         text += full_data_line) {
        file.start += full_data_line;
        ++lines;
    }
    input.lines_ended += static_cast<long>(lines);
    return lines;
}

bool find_begin_line(Input& input, LineBuffer& line, PemBlock& block)
{
    bool first_line = true;
    for (;;) {
        const long line_number = input.lines_ended + 1;
        int length = read_line(input, line);
        if (length <= 0)
            return false;
        length = sanitize_line(line, length, first_line);
        first_line = false;
        if (starts_with(line.text, begin_marker, begin_length) && length >= tail_length &&
            starts_with(line.text + length - tail_length, tail_marker, tail_length)) {
            block.line = line_number;
            block.label.assign(line.text + begin_length, static_cast<std::size_t>(length - begin_length - tail_length));
            return true;
        }
    }
}

enum class BodyEnd { complete, refused, header_too_long, out_of_memory };

// One part of a block's body: its text kept, when it is the block taken, or
// only checked as base64 when the block is passed over; for a block listed,
// its first bytes too.
struct BodyPart {
    Base64Check check;
    BufMemPtr text;
    std::string* excerpt = nullptr;

    bool append(const char* line, int length)
    {
        if (excerpt != nullptr && excerpt->size() < header_limit)
            excerpt->append(line, std::min(static_cast<std::size_t>(length), header_limit - excerpt->size()));
        if (!text) {
            check.feed(line, length);
            return true;
        }
        const std::size_t used = text->length;
        if (BUF_MEM_grow_clean(text.get(), used + static_cast<std::size_t>(length)) == 0)
            return false;
        std::memcpy(text->data + used, line, static_cast<std::size_t>(length));
        return true;
    }

    [[nodiscard]] std::size_t kept() const { return text ? text->length : 0; }
};

enum class HeaderState { maybe, in_header, after_header };

BodyEnd decode_block_data(BodyPart& header, BodyPart& data, PemBlock& block)
{
    block.header.assign(header.text->data, header.text->length);
    int decoded = 0;
    int tail = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(data.text->data);
    EncodeCtxPtr decoder(EVP_ENCODE_CTX_new());
    if (!decoder)
        return BodyEnd::out_of_memory;
    EVP_DecodeInit(decoder.get());
    if (EVP_DecodeUpdate(decoder.get(), bytes, &decoded, bytes, static_cast<int>(data.text->length)) < 0 ||
        EVP_DecodeFinal(decoder.get(), bytes + decoded, &tail) < 0)
        return BodyEnd::refused;
    block.length = decoded + tail;
    block.data = std::move(data.text);
    return block.length > 0 ? BodyEnd::complete : BodyEnd::refused;
}

// The body of a block up to its end line. The lines before a blank line are
// its header; without a blank line they are its data, unless one of them has
// a ':' and the block then has no data. `keep` keeps the text of the block
// taken; `list` keeps the first bytes of a passed-over block's header.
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
    HeaderState state = HeaderState::maybe;
    bool partial = false;
    bool short_line_seen = false;
    for (;;) {
        if (const std::size_t lines = keep || list ? 0 : take_full_alphabet_lines(input); lines > 0) {
            if (short_line_seen)
                return BodyEnd::refused;
            partial = false;
            (state == HeaderState::after_header ? after_blank : before_blank)
                .check.feed_alphabet_run(lines * (full_data_line - 1));
            short_line_seen = false;
            continue;
        }
        int length = read_line(input, line);
        if (length <= 0)
            return BodyEnd::refused;
        const bool previous_partial = partial;
        partial = static_cast<std::size_t>(length) == line_size - 1 && line.text[line_size - 2] != '\n';
        if (state == HeaderState::maybe && std::memchr(line.text, ':', static_cast<std::size_t>(length)) != nullptr)
            state = HeaderState::in_header;
        length = sanitize_line(line, length, false);

        if (line.text[0] == '\n') {
            if (previous_partial)
                continue;
            if (state == HeaderState::after_header)
                return BodyEnd::refused;
            state = HeaderState::after_header;
            continue;
        }
        if (starts_with(line.text, end_marker, end_length)) {
            const char* name = line.text + end_length;
            if (!starts_with(name, block.label.c_str(), block.label.size()) ||
                !starts_with(name + block.label.size(), tail_marker, tail_length))
                return BodyEnd::refused;
            break;
        }
        if (short_line_seen)
            return BodyEnd::refused;
        BodyPart& part = state == HeaderState::after_header ? after_blank : before_blank;
        if (!part.append(line.text, length))
            return BodyEnd::out_of_memory;
        if (state != HeaderState::maybe && before_blank.kept() > header_limit)
            return BodyEnd::header_too_long;
        if (state == HeaderState::after_header) {
            if (static_cast<std::size_t>(length) > full_data_line)
                return BodyEnd::refused;
            short_line_seen = static_cast<std::size_t>(length) < full_data_line;
        }
    }

    BodyPart* header = &before_blank;
    BodyPart* data = &after_blank;
    if (state == HeaderState::maybe)
        std::swap(header, data);
    if (state == HeaderState::in_header)
        return BodyEnd::refused;
    if (keep)
        return decode_block_data(*header, *data, block);
    if (list && state == HeaderState::after_header)
        block.header = std::move(excerpt);
    return data->check.accepted() ? BodyEnd::complete : BodyEnd::refused;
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

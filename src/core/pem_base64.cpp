#include "pem_base64.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane {
namespace {

// How the decoder classes a byte. It looks only at the low seven bits, so a
// byte with the high bit set reads as the character of its low bits.
enum ByteClass : unsigned char {
    value_0 = 0,       // values 0 to 63 are the alphabet's; '=' counts as 0
    blank = 0xE0,      // space and tab: skipped
    line_end = 0xF0,   // '\n'
    carriage = 0xF1,   // '\r'
    data_end = 0xF2,   // '-'
    not_base64 = 0xFF  // kept in the group, which then cannot be decoded
};

constexpr std::array<unsigned char, 128> make_classes()
{
    std::array<unsigned char, 128> table{};
    for (auto& entry : table)
        entry = not_base64;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<unsigned char>(i);
        table['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<unsigned char>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    table['='] = 0;
    table[' '] = table['\t'] = blank;
    table['\n'] = line_end;
    table['\r'] = carriage;
    table['-'] = data_end;
    return table;
}

constexpr std::array<unsigned char, 128> classes = make_classes();

unsigned char class_of(unsigned char byte) { return classes[byte & 0x7F]; }

// Blanks, line ends and '-' are never kept in a group.
bool skipped(unsigned char byte_class) { return (byte_class | 0x13) == 0xF3; }

constexpr int group_size = 64;
constexpr int longest_line = static_cast<int>(longest_base64_line);

// A group's bytes: three for every four characters, or -1 when its length
// is not a multiple of four or it holds a character outside the alphabet.
int decode_group(const unsigned char* group, int count, unsigned char* out)
{
    if (count % 4 != 0)
        return -1;
    for (int i = 0; i < count; ++i)
        if (class_of(group[i]) & 0x80)
            return -1;
    if (out != nullptr)
        for (int i = 0; i < count; i += 4) {
            const unsigned long bits = static_cast<unsigned long>(class_of(group[i])) << 18 |
                                       static_cast<unsigned long>(class_of(group[i + 1])) << 12 |
                                       static_cast<unsigned long>(class_of(group[i + 2])) << 6 | class_of(group[i + 3]);
            *out++ = static_cast<unsigned char>(bits >> 16);
            *out++ = static_cast<unsigned char>(bits >> 8);
            *out++ = static_cast<unsigned char>(bits);
        }
    return count / 4 * 3;
}

}  // namespace

bool counts_toward_line(unsigned char byte) { return !skipped(class_of(byte)); }

void Base64Decoder::take(unsigned char byte, bool last)
{
    if (ended || failed)
        return;
    if (!started) {
        started = true;
        if (class_of(byte) == data_end) {
            ended = true;
            return;
        }
    }
    if (line_length >= longest_line) {
        failed = true;
        return;
    }
    const unsigned char byte_class = class_of(byte);
    if (!skipped(byte_class)) {
        group[in_group++] = byte;
        ++line_length;
    }
    if (byte == '=') {
        if (first_padding < 0)
            first_padding = in_group;
        ++paddings;
    }
    if (byte_class == carriage) {
        line_length = 0;
        if (newline_expected)
            return;
    }
    if (byte_class == line_end) {
        line_length = 0;
        if (newline_expected) {
            newline_expected = false;
            return;
        }
    }
    newline_expected = false;

    bool data_ends = byte_class == data_end;
    if (last && (in_group % 4 == 0 || paddings > 0)) {
        // At the data's last byte the padding is counted again, from the
        // group's own last two characters.
        data_ends = true;
        paddings = (in_group >= 1 && group[in_group - 1] == '=') + (in_group >= 2 && group[in_group - 2] == '=');
    }
    if (!(data_ends && in_group % 4 == 0) && in_group < group_size)
        return;
    if (!data_ends)
        newline_expected = true;
    int bytes = 0;
    if (in_group > 0) {
        bytes = decode_group(group, in_group, out != nullptr ? out + written : nullptr);
        in_group = 0;
        if (bytes < 0) {
            ended = true;
            return;
        }
        if (paddings > bytes) {
            failed = true;
            return;
        }
        produced += static_cast<std::size_t>(bytes - paddings);
    } else {
        paddings = 1;
    }
    // A group shorter than the one before it that holds padding, or a '-'
    // where a group would start, is the end.
    if (bytes < last_group_bytes && paddings > 0) {
        ended = true;
        return;
    }
    last_group_bytes = bytes;
    if (first_padding >= 0) {
        ended = true;
        return;
    }
    written += static_cast<std::size_t>(bytes);
}

void Base64Decoder::feed(const unsigned char* text, std::size_t length)
{
    if (length == 0)
        return;
    if (held >= 0)
        take(static_cast<unsigned char>(held), false);
    const std::size_t last = length - 1;
    for (std::size_t i = 0; i < last && !ended && !failed;) {
        // A run of the alphabet that neither completes a group nor reaches
        // the line limit only fills the group, as take() would byte by byte.
        std::size_t run = 0;
        if (started) {
            const std::size_t room = std::min(static_cast<std::size_t>(group_size - 1 - in_group),
                                              static_cast<std::size_t>(longest_line - line_length));
            while (run < room && i + run < last && class_of(text[i + run]) < 64 && text[i + run] != '=')
                ++run;
        }
        if (run > 0) {
            std::memcpy(group + in_group, text + i, run);
            in_group += static_cast<int>(run);
            line_length += static_cast<int>(run);
            newline_expected = false;
            i += run;
        } else {
            take(text[i++], false);
        }
    }
    held = text[last];
}

bool Base64Decoder::feed_full_lines(std::size_t count)
{
    // More data follows, so a byte held back is not the data's last.
    if (held >= 0) {
        take(static_cast<unsigned char>(held), false);
        held = -1;
    }
    if (ended || failed)
        return true;  // nothing after the end is looked at
    if (in_group != 0 || newline_expected || line_length != 0 || out != nullptr)
        return false;
    started = true;  // the data's first byte is of the alphabet, so no '-' ended it
    // Each line is one group of 48 bytes, and its newline the one the
    // decoder then expects; the last newline is held back as any last byte.
    produced += count * 48;
    last_group_bytes = 48;
    newline_expected = true;
    line_length = group_size;
    held = '\n';
    return true;
}

Base64End Base64Decoder::finish()
{
    if (held >= 0)
        take(static_cast<unsigned char>(held), true);
    held = -1;
    // A group the last byte did not complete is decoded on its own, and
    // fails unless its length is a multiple of four.
    if (!ended && !failed && in_group > 0) {
        const int bytes = decode_group(group, in_group, out != nullptr ? out + produced : nullptr);
        in_group = 0;
        if (bytes < 0)
            failed = true;
        else
            produced += static_cast<std::size_t>(bytes);
    }
    if (failed)
        return Base64End::failed;
    return produced > 0 ? Base64End::decoded : Base64End::empty;
}

Base64End decode_base64_in_place(unsigned char* text, std::size_t length, std::size_t& decoded)
{
    Base64Decoder decoder;
    decoder.out = text;
    decoder.feed(text, length);
    const Base64End end = decoder.finish();
    decoded = decoder.produced;
    std::memset(decoder.group, 0, sizeof decoder.group);
    return end;
}

}  // namespace quorvane

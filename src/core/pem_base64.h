// The base64 of a PEM block, decoded as the application's OpenSSL 0.9.8
// decodes it: in groups of 64 significant characters across line ends, each
// line held to 79 of them, and with the ways that decoder ends early. A
// group it cannot decode (a character outside the alphabet, say) ends the
// data without an error, so what came before stands; a '-' at a group's
// start ends it too; the group that holds '=' padding is the last, and
// whatever follows it is never looked at.
#pragma once

#include <cstddef>

namespace quorvane {

// A line of this many significant characters or more fails its block.
inline constexpr std::size_t longest_base64_line = 80;

// Whether `byte` is of base64's alphabet or its '=' padding.
constexpr bool is_base64_character(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '+' || byte == '/' || byte == '=';
}

// Whether the decoder counts `byte` toward a line's length: every byte but
// blanks, line ends and '-', whether or not of the alphabet.
bool counts_toward_line(unsigned char byte);

enum class Base64End {
    decoded,  // at least one byte came out
    empty,    // nothing came out: the reader refuses the block
    failed,   // a line of 80 or more, or a group cut short at the end
};

// One block's data, fed in order; what it decodes to goes to `out` when it is
// given (it may be the input itself: the output never overtakes it), or is
// only counted.
struct Base64Decoder {
    unsigned char* out = nullptr;
    std::size_t produced = 0;  // bytes of the result so far
    std::size_t written = 0;   // bytes stored at `out`, padding's included

    void feed(const unsigned char* text, std::size_t length);
    // Takes `count` lines of exactly 64 characters of the alphabet and a
    // newline, when the decoder stands at a group's start; false, taking
    // nothing, when it does not.
    bool feed_full_lines(std::size_t count);
    Base64End finish();

    // What the decoder has seen; the last byte is held back until the next
    // arrives, since the decoder treats the data's last byte apart.
    unsigned char group[64] = {};
    int in_group = 0;
    int line_length = 0;
    int first_padding = -1;
    int paddings = 0;
    int last_group_bytes = 30;
    int held = -1;
    bool started = false;
    bool newline_expected = false;
    bool ended = false;
    bool failed = false;

    void take(unsigned char byte, bool last);
};

// Decodes `length` bytes at `text` in place; `decoded` is the result's length.
Base64End decode_base64_in_place(unsigned char* text, std::size_t length, std::size_t& decoded);

}  // namespace quorvane

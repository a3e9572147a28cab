/*
 * Makes damaged PEM text readable by rewriting it into a new buffer and recording each change as a
 * bit. repair_pem_text first turns UTF-16 into UTF-8, then gives up on data with zero bytes or
 * without a BEGIN marker, and passes the rest to repair_lines. That walks the text once, tracking
 * whether it is inside a block, since indents and long lines matter just there. damage_description
 * turns the bits into words.
 */
#include "text_repair.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "pem_base64.h"
#include "pem_scanner.h"
#include "text_format.h"

namespace quorvane {
namespace {

// What each damage bit is called, in the order of the bits.
constexpr const char* damage_names[] = {
    "text in UTF-16 read as UTF-8",
    "lines ending in CR alone read as lines",
    "indented lines read without their indent",
    "an END line running into the next BEGIN split in two",
    "a UTF-8 byte-order mark before a BEGIN line left out",
    "base64 lines longer than 64 characters cut at 64",
    "PEM text taken out of its JSON strings",
    "base64 of PEM text taken out of JSON and decoded",
    "base64 of PEM text taken out of YAML and decoded",
};

// sizeof counts the terminating zero of a marker, which is taken off here and for the lengths
// below.
constexpr std::size_t begin_marker_length = sizeof pem_begin_marker - 1;
constexpr std::size_t end_marker_length = sizeof pem_end_marker - 1;
// Bytes looked at to tell UTF-16 without a byte-order mark.
constexpr std::size_t utf16_sample = 64;
constexpr std::size_t byte_order_mark_length = sizeof utf8_byte_order_mark - 1;
constexpr std::size_t base64_line_length = pem_data_line_length;

// Whether the line is base64 data only: the alphabet and '=' padding.
bool is_base64_line(std::string_view line)
{
    for (const char byte : line)
        if (!is_base64_character(static_cast<unsigned char>(byte)))
            return false;
    return !line.empty();
}

// Expects a code point up to U+10FFFF that is no surrogate, which decode_utf16 ensures. U+20AC,
// for example, becomes E2 82 AC.
void append_utf8(unsigned long code_point, std::vector<unsigned char>& out)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<unsigned char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<unsigned char>(0xC0 | (code_point >> 6U)));
        out.push_back(static_cast<unsigned char>(0x80 | (code_point & 0x3FU)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<unsigned char>(0xE0 | (code_point >> 12U)));
        out.push_back(static_cast<unsigned char>(0x80 | ((code_point >> 6U) & 0x3FU)));
        out.push_back(static_cast<unsigned char>(0x80 | (code_point & 0x3FU)));
    } else {
        out.push_back(static_cast<unsigned char>(0xF0 | (code_point >> 18U)));
        out.push_back(static_cast<unsigned char>(0x80 | ((code_point >> 12U) & 0x3FU)));
        out.push_back(static_cast<unsigned char>(0x80 | ((code_point >> 6U) & 0x3FU)));
        out.push_back(static_cast<unsigned char>(0x80 | (code_point & 0x3FU)));
    }
}

// UTF-16 into UTF-8, without its byte-order mark; a lone surrogate becomes
// U+FFFD. Each two-byte unit takes at most three bytes.
void decode_utf16(const unsigned char* data, std::size_t length, Utf16Order order, WipedBytes& decoded)
{
    constexpr unsigned long replacement = 0xFFFD;
    // Reserved in full before decoding, so the buffer never moves and leaves key text behind. A
    // surrogate pair takes four bytes for its two units, within the six counted for them.
    decoded.bytes.reserve(length / 2 * 3 + 3);
    const auto unit = [&](std::size_t at) {
        return order == Utf16Order::little_endian ? static_cast<unsigned long>(data[at] | (data[at + 1] << 8U))
                                                  : static_cast<unsigned long>((data[at] << 8U) | data[at + 1]);
    };
    std::size_t at = 0;
    if (length >= 2 && (unit(0) == 0xFEFF))
        at = 2;
    // An odd byte at the end makes no unit and is dropped.
    for (; at + 1 < length; at += 2) {
        unsigned long code_point = unit(at);
        if (code_point >= 0xD800 && code_point <= 0xDBFF && at + 3 < length && unit(at + 2) >= 0xDC00 &&
            unit(at + 2) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step below passes over
            // the second unit of the pair.
            code_point = 0x10000 + ((code_point - 0xD800) << 10U) + (unit(at + 2) - 0xDC00);
            at += 2;
        } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            code_point = replacement;
        }
        append_utf8(code_point, decoded.bytes);
    }
}

// The line repairs: lone CRs as line ends, the indent of the lines of a
// block, and an END line split from a BEGIN run into it.
unsigned repair_lines(const unsigned char* data, std::size_t length, WipedBytes& repaired)
{
    unsigned damage = damage_none;
    // A split needs at least an END and a BEGIN marker: one newline more per
    // twenty bytes at most; a long line cut, one per 64 bytes.
    repaired.bytes.reserve(length + length / (end_marker_length + begin_marker_length) + length / base64_line_length +
                           1);
    // Decided once for the whole text: a single LF anywhere makes every CR an ordinary byte of its
    // line, as in CRLF text.
    const bool cr_only = has_cr_only_line_ends(data, length);
    bool in_block = false;
    std::size_t at = 0;
    while (at < length) {
        std::size_t end = at;
        while (end < length && data[end] != '\n' && !(cr_only && data[end] == '\r'))
            ++end;
        std::size_t start = at;
        while (start < end && (data[start] == ' ' || data[start] == '\t'))
            ++start;
        const bool indented = start > at;
        const std::string_view marked(reinterpret_cast<const char*>(data + start), end - start);
        // The mark is removed only directly before a BEGIN marker; elsewhere it stays. The first
        // test also proves the line long enough for substr, which throws when its start lies past
        // the end.
        const bool byte_order_mark = starts_with(marked, utf8_byte_order_mark) &&
                                     starts_with(marked.substr(byte_order_mark_length), pem_begin_marker);
        if (byte_order_mark) {
            start += byte_order_mark_length;
            damage |= damage_byte_order_mark;
        }
        const unsigned char* line = data + start;
        const std::size_t line_length = end - start;
        const std::string_view text(reinterpret_cast<const char*>(line), line_length);
        const bool begins = starts_with(text, pem_begin_marker);
        const bool ends = starts_with(text, pem_end_marker);
        // BEGIN and END lines count even outside a block, so their own indent is removed too.
        const bool part_of_block = in_block || begins || ends;
        if (part_of_block && indented)
            damage |= damage_indented;
        // Blanks and a CR at the end are left out of the measured length, so 64 characters
        // followed by CR are not taken for a long line. They are dropped only from lines that are
        // cut.
        std::size_t data_length = line_length;
        while (data_length > 0 &&
               (text[data_length - 1] == ' ' || text[data_length - 1] == '\t' || text[data_length - 1] == '\r'))
            --data_length;
        // The base64 test keeps long header lines, with their colons and spaces, in one piece. A
        // line of 76 characters becomes 64 and 12, and one of 128 becomes two of 64 with no empty
        // line after them.
        if (in_block && !ends && data_length > base64_line_length && is_base64_line(text.substr(0, data_length))) {
            for (std::size_t piece = 0; piece < data_length; piece += base64_line_length) {
                if (piece > 0)
                    repaired.bytes.push_back('\n');
                const std::size_t taken = std::min(base64_line_length, data_length - piece);
                repaired.bytes.insert(repaired.bytes.end(), line + piece, line + piece + taken);
            }
            damage |= damage_long_lines;
            // A newline is written only where the input had a line end, so a last line without one
            // stays so.
            if (end < length) {
                repaired.bytes.push_back('\n');
                if (cr_only)
                    damage |= damage_cr_line_ends;
            }
            // This may step past `length` after an unterminated last line; the loop condition then
            // ends the walk.
            at = end + 1;
            continue;
        }
        // Lines outside a block are copied from their very start, with their indent.
        const unsigned char* keep = part_of_block ? line : data + at;
        std::size_t keep_length = part_of_block ? line_length : end - at;
        std::size_t rest = end;  // where the next line starts, past its end
        if (ends) {
            // The search starts behind the END marker, and its bound keeps the memcmp inside the
            // line. The first BEGIN found becomes the start of the next line.
            for (std::size_t split = end_marker_length; split + begin_marker_length <= line_length; ++split) {
                if (std::memcmp(line + split, pem_begin_marker, begin_marker_length) == 0) {
                    keep_length = split;
                    rest = start + split;
                    damage |= damage_joined_lines;
                    break;
                }
            }
        }
        repaired.bytes.insert(repaired.bytes.end(), keep, keep + keep_length);
        // Going back to the loop with `at` on the BEGIN marker treats it as a line of its own,
        // which opens the new block and can itself be repaired.
        if (rest < end) {
            repaired.bytes.push_back('\n');
            in_block = false;
            at = rest;
            continue;
        }
        if (end < length) {
            repaired.bytes.push_back('\n');
            if (cr_only)
                damage |= damage_cr_line_ends;
        }
        if (begins)
            in_block = true;
        else if (ends)
            in_block = false;
        at = end + 1;
    }
    return damage;
}

}  // namespace

Utf16Order utf16_order(const unsigned char* data, std::size_t length)
{
    if (length >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        return Utf16Order::little_endian;
    if (length >= 2 && data[0] == 0xFE && data[1] == 0xFF)
        return Utf16Order::big_endian;
    // Rounded down to whole two-byte units; fewer than two units are too little to judge by.
    const std::size_t sample = (length < utf16_sample ? length : utf16_sample) & ~std::size_t{1};
    if (sample < 4)
        return Utf16Order::none;
    bool little = true;
    bool big = true;
    for (std::size_t at = 0; at < sample; at += 2) {
        // One unit that is not plain ASCII in this order rules the order out for good. Both cannot
        // hold at once, since the first byte must be nonzero for one and zero for the other.
        little = little && data[at] != 0 && data[at] < 0x80 && data[at + 1] == 0;
        big = big && data[at] == 0 && data[at + 1] != 0 && data[at + 1] < 0x80;
    }
    return little ? Utf16Order::little_endian : big ? Utf16Order::big_endian : Utf16Order::none;
}

bool contains_text(const unsigned char* data, std::size_t length, const char* text)
{
    const std::size_t text_length = std::strlen(text);
    // Adding to `at` rather than subtracting from `length` avoids a wrap when the text is longer
    // than the data.
    for (std::size_t at = 0; at + text_length <= length; ++at)
        if (std::memcmp(data + at, text, text_length) == 0)
            return true;
    return false;
}

bool has_cr_only_line_ends(const unsigned char* data, std::size_t length)
{
    return std::memchr(data, '\r', length) != nullptr && std::memchr(data, '\n', length) == nullptr;
}

unsigned repair_pem_text(const unsigned char* data, std::size_t length, WipedBytes& repaired)
{
    unsigned damage = damage_none;
    WipedBytes decoded;
    const Utf16Order order = utf16_order(data, length);
    if (order != Utf16Order::none) {
        decode_utf16(data, length, order, decoded);
        // `data` now points into `decoded`, which therefore has to live until the function ends.
        data = decoded.bytes.data();
        length = decoded.bytes.size();
        // The bit is lost again if the check below finds no PEM text, so UTF-16 text without a
        // BEGIN marker counts as undamaged.
        damage |= damage_utf16;
    }
    // Text only: DER and PKCS#12 hold zero bytes, and PEM text a BEGIN.
    if (length == 0 || std::memchr(data, '\0', length) != nullptr || !contains_text(data, length, pem_begin_marker))
        return damage_none;
    // A separate buffer keeps `repaired` untouched when nothing turns out to be damaged. The swap
    // below hands the result over without copying it.
    WipedBytes lines;
    damage |= repair_lines(data, length, lines);
    if (damage == damage_none)
        return damage_none;
    repaired.bytes.swap(lines.bytes);
    return damage;
}

std::string damage_description(unsigned damage)
{
    std::vector<std::string> names;
    // Names are found by bit position, so the table must keep the order of TextDamage, and a new
    // bit needs its name at the same place. A damage of 5 has bits 0 and 2 and names UTF-16 and
    // indented lines; 0 gives an empty string.
    for (std::size_t bit = 0; bit < std::size(damage_names); ++bit)
        if ((damage & (1U << bit)) != 0)
            names.emplace_back(damage_names[bit]);
    return joined(names, " and ");
}

}  // namespace quorvane

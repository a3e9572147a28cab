// Holds the block scanner's ways of reading a block to each other on the
// same bytes: the block it takes (its text kept, then decoded whole), the
// blocks it passes over (checked as they stream by, whole lines of base64 at
// a time) and the blocks it lists must be framed and judged alike.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

#include "pem_scanner.h"

namespace quorvane::test {

inline FilePtr stream_of(const std::string& bytes)
{
    FilePtr file(std::tmpfile());
    if (file) {
        std::fwrite(bytes.data(), 1, bytes.size(), file.get());
        std::fflush(file.get());
    }
    return file;
}

// Runs the scanner over the whole of `file`, from its start.
inline ScanEnd scan_from_start(FILE* file, const LabelFilter& suits, PemBlock& block,
                               const BlockVisitor& passed_over = {})
{
    auto credential_file = make_credential_file();
    adopt_descriptor(dup(fileno(file)), *credential_file);
    if (lseek(credential_file->descriptor, 0, SEEK_SET) != 0)
        return ScanEnd::input_ended;
    return read_first_suitable_block(*credential_file, suits, block, passed_over);
}

inline const char* end_name(ScanEnd end)
{
    return end == ScanEnd::input_ended ? "input_ended" : end == ScanEnd::block_read ? "block_read" : "refused";
}

inline std::string hex_of(const unsigned char* bytes, std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < length; ++i)
        hex += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return hex;
}

// What the scanner reads in `bytes`, block by block, as "LABEL{HEADER}=DATA"
// (the header's newlines as '|', data longer than 12 bytes as its first four
// and its length), then '|' and how the reading ended: the form the
// application's reader gives, to hold the scanner to it.
inline std::string scanner_summary(const std::string& bytes)
{
    FilePtr file = stream_of(bytes);
    if (!file)
        return "no temporary file";
    std::string summary;
    for (std::size_t taken = 0;; ++taken) {
        std::size_t offered = 0;
        PemBlock block;
        const ScanEnd end = scan_from_start(
            file.get(), [&](const std::string&) { return offered++ == taken; }, block);
        if (end != ScanEnd::block_read)
            return summary + "|" + end_name(end);
        if (!summary.empty())
            summary += ' ';
        summary += block.label;
        if (!block.header.empty()) {
            std::string header = block.header;
            for (char& c : header)
                c = c == '\n' ? '|' : c;
            summary += "{" + header + "}";
        }
        const auto* data = reinterpret_cast<const unsigned char*>(block.data->data);
        const auto length = static_cast<std::size_t>(block.length);
        summary += "=" + (length <= 12 ? hex_of(data, length) : hex_of(data, 4) + ".." + std::to_string(length));
    }
}

// What differs between the scanner's ways of reading `bytes`, or an empty
// text. A valid block is added after the bytes, so that a block wrongly
// passed over shows as one more block read.
inline std::string scanner_disagreement(const std::string& input)
{
    const std::string bytes = input + "\n-----BEGIN SENTINEL-----\nAAAA\n-----END SENTINEL-----\n";
    FilePtr file = stream_of(bytes);
    if (!file)
        return "no temporary file";

    // Passing over every block: how many begin lines, and how it ended.
    std::size_t begin_lines = 0;
    PemBlock block;
    const ScanEnd passed = scan_from_start(
        file.get(), [&](const std::string&) { return ++begin_lines, false; }, block);
    if (passed == ScanEnd::block_read)
        return "the scanner took a block it was told to pass over";

    // Listing them must take up the same lines and end alike.
    std::size_t offered = 0;
    std::size_t listed = 0;
    const ScanEnd listing_end = scan_from_start(
        file.get(), [&](const std::string&) { return ++offered, false; }, block, [&](const PemBlock&) { ++listed; });
    if (listing_end != passed || offered != begin_lines)
        return std::string("listing ended ") + end_name(listing_end) + " after " + std::to_string(offered) +
               " begin lines, passing over " + end_name(passed) + " after " + std::to_string(begin_lines);
    if (listed + (passed == ScanEnd::refused_block ? 1 : 0) != begin_lines)
        return "the listing saw " + std::to_string(listed) + " blocks of " + std::to_string(begin_lines);

    // Taking each block in turn reads it exactly when passing over it went on.
    for (std::size_t taken = 0; taken < begin_lines; ++taken) {
        std::size_t seen = 0;
        PemBlock one;
        const ScanEnd end = scan_from_start(
            file.get(), [&](const std::string&) { return seen++ == taken; }, one);
        const bool passed_over_it = taken + 1 < begin_lines || passed == ScanEnd::input_ended;
        const bool read = end == ScanEnd::block_read || end == ScanEnd::header_too_long;
        if (read != passed_over_it)
            return "block " + std::to_string(taken) + ": taking it ended " + end_name(end) + ", passing over it " +
                   (passed_over_it ? "went on" : "was refused");
    }
    return {};
}

}  // namespace quorvane::test

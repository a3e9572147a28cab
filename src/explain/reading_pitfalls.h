// What the application's reader does not see in PEM text that other readers
// take: a BEGIN line after a UTF-8 byte-order mark, or after other text on
// its line, which it passes over as text, and a base64 line of 80 or more
// characters, which fails the block.
// Found from the file's bytes, for the explainer's reason; it keeps line
// numbers, labels and lengths, never the text itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvane {

struct MarkedBeginLine {
    long line = 0;
    std::string label;
};

// A BEGIN line glued after other text on its line, where the reader, which
// reads a line in pieces of 253 bytes, does not see it.
struct GluedBeginLine {
    long line = 0;
    std::size_t offset = 0;  // bytes of the line before it
    std::string label;
};

struct LongBase64Line {
    long block_line = 0;  // of the block's BEGIN line
    std::string label;
    long line = 0;               // the block's first line of 80 or more characters
    std::size_t characters = 0;  // those the reader counts toward a line's length
};

struct ReadingPitfalls {
    std::vector<MarkedBeginLine> marked_begin_lines;
    std::vector<GluedBeginLine> glued_begin_lines;
    std::vector<LongBase64Line> long_lines;
};

// The pitfalls in the first bytes of `path`; none when it cannot be read.
ReadingPitfalls find_reading_pitfalls(const char* path);

}  // namespace quorvane

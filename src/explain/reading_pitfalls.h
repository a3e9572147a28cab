// What the application's reader does not see in PEM text that other readers
// take: a BEGIN line after a UTF-8 byte-order mark, or after other text on
// its line, which it passes over as text, a base64 line of 80 or more
// characters, which fails the block, and, where its file is read in text
// mode, a Ctrl-Z, which ends the file.
// Found from the file's bytes, for the explainer's reason; it keeps line
// numbers, labels and lengths, never the text itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvane {

struct BeginLine {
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

// Where a read of the file ends: at its end, or, read in text mode as the
// checker reads it on Windows (credential_file.cpp), at its first Ctrl-Z.
enum class TextEnd { end_of_file, ctrl_z };

#ifdef _WIN32
inline constexpr TextEnd checker_text_end = TextEnd::ctrl_z;
#else
inline constexpr TextEnd checker_text_end = TextEnd::end_of_file;
#endif

inline constexpr unsigned char ctrl_z = 0x1A;

// The Ctrl-Z that ends a text-mode read, and the BEGIN lines after it,
// which that read never reaches.
struct CtrlZEnd {
    long line = 0;  // 0: none ends the read
    std::vector<BeginLine> begin_lines_after;
};

struct ReadingPitfalls {
    std::vector<BeginLine> marked_begin_lines;  // each after a byte-order mark
    std::vector<GluedBeginLine> glued_begin_lines;
    std::vector<LongBase64Line> long_lines;
    CtrlZEnd ctrl_z_end;
};

// The pitfalls in the first bytes of `path`, as a read that ends at `end`
// sees them; none when it cannot be read.
ReadingPitfalls find_reading_pitfalls(const char* path, TextEnd end);

}  // namespace quorvane

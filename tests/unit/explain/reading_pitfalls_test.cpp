#include "explain_test_support.h"
#include "reading_pitfalls.h"

namespace quorvane {
namespace {

// A read in text mode ends at the first Ctrl-Z, wherever it stands on its
// line: the look keeps that line and the BEGIN lines after it where the read
// ends there, and sees a Ctrl-Z as any other byte where it does not.
TEST(ReadingPitfalls, CtrlZEndsTheReadOnlyWhereTheReadStopsAtIt)
{
    const struct {
        const char* name;
        std::string between;
        TextEnd end;
        long ctrl_z_line;
        std::vector<long> begin_lines_after;
    } cases[] = {
        {"a line of its own, text mode", "\x1a\n", TextEnd::ctrl_z, 16, {17}},
        {"a line of its own, to the end", "\x1a\n", TextEnd::end_of_file, 0, {}},
        {"after other text, text mode", "note\x1a more\n\n", TextEnd::ctrl_z, 16, {18}},
        {"with CR LF, text mode", "\x1a\r\n", TextEnd::ctrl_z, 16, {17}},
        {"none", "\n", TextEnd::ctrl_z, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFile file(key_then_certificate(c.between));
        const ReadingPitfalls pitfalls = find_reading_pitfalls(file.path.c_str(), c.end);
        EXPECT_EQ(pitfalls.ctrl_z_end.line, c.ctrl_z_line);
        std::vector<long> lines;
        for (const BeginLine& line : pitfalls.ctrl_z_end.begin_lines_after) {
            lines.push_back(line.line);
            EXPECT_EQ(line.label, "CERTIFICATE");
        }
        EXPECT_EQ(lines, c.begin_lines_after);
    }
}

}  // namespace
}  // namespace quorvane

// The report as text, for a person at a terminal.
#include <cstdio>
#include <string>

#include "explain_format.h"
#include "explain_text_output.h"
#include "pem_label.h"

namespace quorvane {
namespace {

namespace text {
constexpr char accepted[] = "accepted";
constexpr char not_accepted[] = "not accepted";
constexpr char lines_heading[] = "  Quorvane writes after its banner:\n";
constexpr char no_lines[] = "  Quorvane writes nothing after its banner\n";
// The heading and the rows share the widths 6, 24, 12 and 22, so the columns line up only while
// both formats change together. A longer value is not cut: it pushes the rest of its row to the
// right.
constexpr char blocks_heading_format[] = "  %6s  %-24s %-12s %-22s %s\n";
constexpr char block_row_format[] = "  %6ld  %-24s %-12s %-22s %s%s%s\n";
constexpr char no_blocks[] = "  no blocks\n";
constexpr char blocks_not_listed_format[] = "  ... and %zu more blocks, not listed\n";
constexpr char stream_not_listed[] =
    "  (a stream is read once, by the check: only the blocks its reads stopped at are listed)\n";
constexpr char malformed_note[] = "  (malformed: the reading ends here)";
constexpr char runs_on_note[] = "  (its BEGIN line runs on past the label)";
constexpr char cipher_refused_suffix[] = " (refused)";
constexpr char headers_refused[] = "headers (refused)";
constexpr char no_value[] = "-";
}  // namespace text

// The output has nowhere to report its own failure: run_companion checks
// standard output once, when it closes it.
template <typename... Arguments>
void print(std::FILE* out, const char* format, Arguments... arguments)
{
    // The arguments pass through C varargs, which cannot take a std::string, so callers hand over
    // c_str(); a temporary string behind it lives until the whole call has ended.
    static_cast<void>(std::fprintf(out, format, arguments...));
}

void put(const char* text, std::FILE* out) { static_cast<void>(std::fputs(text, out)); }

std::string cipher_column(const ListedBlock& block)
{
    // The order of the tests matters: refused headers hide a cipher name even when one was read,
    // and only accepted headers reach the name, with " (refused)" after it if the cipher is not
    // accepted.
    if (!block.encrypted)
        return text::no_value;
    if (!block.headers_accepted)
        return text::headers_refused;
    return printable(block.cipher) + (block.cipher_accepted ? "" : text::cipher_refused_suffix);
}

const char* role_column(BlockRole role)
{
    // A role without a name comes back as null, which %s must not be given, so the column shows
    // "-" instead.
    const char* name = role_name(role);
    return name != nullptr ? name : text::no_value;
}

void write_blocks(const ExplainReport& report, std::FILE* out)
{
    if (report.blocks.empty()) {
        put(text::no_blocks, out);
    } else {
        print(out, text::blocks_heading_format, "line", "label", "suits", "cipher", "decides");
        for (const ListedBlock& block : report.blocks) {
            const ShownLabel label = shown_label(block.label);
            // The row format puts no space between the last column and the two notes, so each note
            // brings its own leading spaces and an absent one is an empty string.
            print(out, text::block_row_format, block.line, label.label.c_str(), role_column(block.suits),
                  cipher_column(block).c_str(), role_column(block.decides), block.malformed ? text::malformed_note : "",
                  label.runs_on ? text::runs_on_note : "");
        }
    }
    if (report.blocks_not_listed > 0)
        print(out, text::blocks_not_listed_format, report.blocks_not_listed);
    if (report.listing_end == ListingEnd::stream)
        put(text::stream_not_listed, out);
}

}  // namespace

void write_text(const ExplainReport& report, std::FILE* out)
{
    // A file name may hold a newline or a terminal escape, so it is escaped to keep the verdict on
    // one line.
    print(out, "%s: %s\n", printable(report.file).c_str(), report.accepted ? text::accepted : text::not_accepted);
    if (report.lines.empty()) {
        put(text::no_lines, out);
    } else {
        put(text::lines_heading, out);
        for (const std::string& line : report.lines)
            print(out, "    %s\n", line.c_str());
    }
    write_blocks(report, out);
    print(out, "  passphrase: %s\n", passphrase_name(report.passphrase));
    print(out, "  reason: %s\n", printable(report.reason).c_str());
    print(out, "  remedy: %s\n", printable(report.remedy).c_str());
    for (const std::string& warning : report.warnings)
        print(out, "  warning: %s\n", printable(warning).c_str());
    // The blank line separates this report from the next one written to the same stream.
    put("\n", out);
}

}  // namespace quorvane

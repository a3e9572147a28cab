/*
 * Runs the PEM scanner and the PEM reader over the same bytes and requires that they agree, first
 * on a table of hand-written inputs and then on PEM files from disk. The right answer for an input
 * is not written down here: both tests hand the bytes to test::scanner_disagreement and take an
 * empty string as agreement, and any other text as the failure to show. Small helpers assemble the
 * blocks and full-width lines of the table, and gtest turns each row into a test of its own.
 */
#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "../../scanner_agreement.h"
#include "fixtures.h"
#include "test_support.h"

namespace quorvane {
namespace {

// Sixteen whole groups of four with no newline, so each case adds what ends the line. It has to
// stay above scanner_cases: both are filled at start-up in the order they are defined here, and
// the table copies from this string.
const std::string base64_line(64, 'Q');

// The name becomes part of the gtest name, so it must be unique in the table and keep to letters,
// digits and underscores. The bytes are a std::string because some inputs hold NUL bytes.
struct ScannerCase {
    const char* name;
    std::string bytes;
};

// gtest prints a parameter through this; showing the name alone keeps raw control and high bytes
// out of the test log.
std::ostream& operator<<(std::ostream& out, const ScannerCase& c) { return out << c.name; }

class ScannerAgreesWithReader : public ::testing::TestWithParam<ScannerCase> {};

TEST_P(ScannerAgreesWithReader, OnTheSameBytes) { EXPECT_EQ(test::scanner_disagreement(GetParam().bytes), ""); }

// The body must bring its own final newline, or the end line would run on from the last data line.
// An empty body puts the end line directly after the begin line.
std::string block(const std::string& label, const std::string& body)
{
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

// The 63 characters and `last` make a line of 64, so `last` is the fourth character of the
// sixteenth group.
std::string full_line_ending_in(char last) { return std::string(63, 'Q') + last + "\n"; }

// Many rows put a good block after the damaged one, so that there is still something to find past
// the damage. Rows with a NUL give std::string a length, since a plain literal would be cut at the
// NUL: the body of nul_in_line is passed as 6 bytes, newline included.
const ScannerCase scanner_cases[] = {
    {"empty", ""},
    {"plain_block", block("X", "QUJD\n")},
    {"two_blocks_with_text_around", "text\n" + block("A", "QUJD\n") + "more\n" + block("B", "QUJDRA==\n")},
    {"header_and_data", block("K", "Proc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\nQUJD\n")},
    {"header_without_blank_line", block("K", "Proc-Type: 4,ENCRYPTED\nQUJD\n")},
    {"lines_before_blank_line_are_header", block("K", "QUJD\n\nQUJD\n")},
    {"two_blank_lines", block("K", "a: b\n\n\nQUJD\n")},
    {"long_data_line_after_header", block("K", "a: b\n\n" + base64_line + "QUJD\n")},
    {"short_line_then_more_data", block("K", "a: b\n\nQUJD\n" + base64_line + "\n")},
    {"line_of_60_then_more_data", block("K", "a: b\n\n" + std::string(60, 'Q') + "\n" + base64_line + "\n")},
    {"long_line_without_header", block("K", std::string(600, 'Q') + "\n")},
    {"line_of_exactly_254", block("K", std::string(254, 'Q') + "\n" + "QUJD\n")},
    {"bad_base64_char", block("A", "QU*D\n") + block("B", "QUJD\n")},
    {"bad_base64_char_in_whole_groups", block("A", "QU*JD\n") + block("B", "QUJD\n")},
    {"data_line_of_65_after_header", block("K", "a: b\n\nQUJD " + std::string(60, 'Q') + "\n") + block("B", "QUJD\n")},
    {"bad_base64_length", block("A", "QUJ\n") + block("B", "QUJD\n")},
    {"padding_then_data", block("A", "QQ==\nQUJD\n") + block("B", "QUJD\n")},
    {"three_paddings", block("A", "Q===\n") + block("B", "QUJD\n")},
    {"dash_ends_data", block("A", "QUJD-garbage*\n") + block("B", "QUJD\n")},
    {"dash_first_decodes_to_nothing", block("A", "--QUJD\n") + block("B", "QUJD\n")},
    {"dash_inside_group", block("A", "QUJ-\n") + block("B", "QUJD\n")},
    {"empty_data", block("A", "") + block("B", "QUJD\n")},
    {"mismatched_end", "-----BEGIN A-----\nQUJD\n-----END B-----\n" + block("C", "QUJD\n")},
    {"end_with_trailing_text", "-----BEGIN A-----\nQUJD\n-----END A-----xyz\n"},
    {"begin_with_trailing_spaces", "-----BEGIN A-----  \t\nQUJD\n-----END A-----\n"},
    {"crlf", "-----BEGIN A-----\r\nQUJD\r\n-----END A-----\r\n"},
    {"byte_order_mark", "\xEF\xBB\xBF" + block("A", "QUJD\n")},
    // The reader drops a byte order mark only from the first line it reads
    // for a block: on any later line the mark stays, and the line is not a
    // begin line, a data line or an end line.
    {"byte_order_mark_on_later_line", "text\n\xEF\xBB\xBF" + block("A", "QUJD\n")},
    {"byte_order_mark_after_a_block", block("A", "QUJD\n") + "\xEF\xBB\xBF" + block("B", "QUJD\n")},
    {"byte_order_mark_on_data_line", block("A", "\xEF\xBB\xBFQUJD\n") + block("B", "QUJD\n")},
    {"byte_order_mark_on_end_line", "-----BEGIN A-----\nQUJD\n\xEF\xBB\xBF-----END A-----\n" + block("B", "QUJD\n")},
    {"high_bytes_at_line_end", "-----BEGIN A-----\xC3\xA9\nQUJD\xFF\n-----END A-----\n"},
    {"nul_in_line", block("A", std::string("QU\0JD\n", 6)) + block("B", "QUJD\n")},
    {"nul_at_line_start", std::string("\0\n", 2) + block("A", "QUJD\n")},
    {"begin_split_by_long_line", std::string(254, 'x') + "-----BEGIN A-----\nQUJD\n-----END A-----\n"},
    {"no_end", "-----BEGIN A-----\nQUJD\n"},
    {"whitespace_inside_data", block("A", "QU JD\n\tQUJD\n")},
    {"colon_after_blank_line", block("A", "x\n\nQU:D\n")},
    // A whole data line of 64 characters and its newline, the scanner's fast
    // path for blocks passed over, with one byte just outside the alphabet's
    // ranges, or after padding.
    {"full_line_with_at_sign", block("A", full_line_ending_in('@')) + block("B", "QUJD\n")},
    {"full_line_with_left_bracket", block("A", full_line_ending_in('[')) + block("B", "QUJD\n")},
    {"full_line_with_backquote", block("A", full_line_ending_in('`')) + block("B", "QUJD\n")},
    {"full_line_with_left_brace", block("A", full_line_ending_in('{')) + block("B", "QUJD\n")},
    {"full_line_with_dot", block("A", full_line_ending_in('.')) + block("B", "QUJD\n")},
    {"full_line_with_colon", block("A", full_line_ending_in(':')) + block("B", "QUJD\n")},
    {"full_line_with_high_byte", block("A", full_line_ending_in('\xFB')) + block("B", "QUJD\n")},
    {"full_line_with_dash_inside_group", block("A", "QUJ-" + std::string(60, 'Q') + "\n") + block("B", "QUJD\n")},
    {"padding_then_full_line", block("A", "QQ==\n" + base64_line + "\n") + block("B", "QUJD\n")},
};

INSTANTIATE_TEST_SUITE_P(Inputs, ScannerAgreesWithReader, ::testing::ValuesIn(scanner_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixtures, and every input a fuzz target once failed on.
TEST(ScannerAgreesWithReaderOnFiles, FixturesAndFuzzRegressions)
{
    int files = 0;
    // Only the top level of each folder is looked at, and a folder that does not exist fails the
    // test with an exception.
    for (const std::filesystem::path folder : {test::fixtures_folder(), std::string(QUORVANE_FUZZ_REGRESSIONS_DIR)})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".pem") {
                EXPECT_EQ(test::scanner_disagreement(test::read_text(entry.path())), "") << entry.path();
                ++files;
            }
    // Without this, folders holding no .pem file would pass with nothing compared.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quorvane

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../../scanner_agreement.h"
#include "fixtures.h"
#include "test_support.h"

namespace quorvane {
namespace {

// Bytes, and what the application's reader (OpenSSL 0.9.8's PEM_read_bio,
// called until it fails) returns for them, as scanner_summary() writes it;
// a block labelled SENTINEL follows each, so that a refused block shows.
struct ScannerCase {
    const char* name;
    std::string bytes;
    const char* read;
};

// gtest prints a parameter through this; showing the name alone keeps raw control and high bytes
// out of the test log.
std::ostream& operator<<(std::ostream& out, const ScannerCase& c) { return out << c.name; }

const std::string sentinel = "\n-----BEGIN SENTINEL-----\nAAAA\n-----END SENTINEL-----\n";

class Scanner : public ::testing::TestWithParam<ScannerCase> {};

TEST_P(Scanner, ReadsAsTheApplicationsReader)
{
    const std::string summary = test::scanner_summary(GetParam().bytes + sentinel);
    EXPECT_EQ(summary, GetParam().read);
}

TEST_P(Scanner, TakesPassesOverAndListsAlike) { EXPECT_EQ(test::scanner_disagreement(GetParam().bytes), ""); }

const ScannerCase scanner_cases[] = {
    {"empty", std::string("", 0), "SENTINEL=000000|input_ended"},
    {"plain", std::string("-----BEGIN X-----\nQUJD\n-----END X-----\n", 39), "X=414243 SENTINEL=000000|input_ended"},
    {"header_and_data",
     std::string("-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\nQUJD\n-----END K-----\n", 78),
     "K{Proc-Type: 4,ENCRYPTED|DEK-Info: X,00|}=414243 SENTINEL=000000|input_ended"},
    {"header_without_blank_line", std::string("-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nQUJD\n-----END K-----\n", 62),
     "K=3eba1c SENTINEL=000000|input_ended"},
    {"lines_before_blank_are_header", std::string("-----BEGIN K-----\nQUJD\n\nQUJD\n-----END K-----\n", 45),
     "K{QUJD|}=414243 SENTINEL=000000|input_ended"},
    {"two_blank_lines", std::string("-----BEGIN K-----\na: b\n\n\nQUJD\n-----END K-----\n", 46), "|refused"},
    {"long_data_after_header",
     std::string("-----BEGIN K-----\na: b\n\n", 24) + std::string(65, 'Q') + std::string("UJD\n-----END K-----\n", 20),
     "|refused"},
    {"short_then_more",
     std::string("-----BEGIN K-----\na: b\n\nQUJD\n", 29) + std::string(64, 'Q') +
         std::string("\n-----END K-----\n", 17),
     "|refused"},
    {"long_line_600",
     std::string("-----BEGIN K-----\n", 18) + std::string(600, 'Q') + std::string("\n-----END K-----\n", 17),
     "|refused"},
    {"line_79", std::string("-----BEGIN K-----\n", 18) + std::string(78, 'Q') + std::string("=\n-----END K-----\n", 18),
     "|refused"},
    {"line_76x2",
     std::string("-----BEGIN K-----\n", 18) + std::string(76, 'Q') + std::string("\n", 1) + std::string(76, 'Q') +
         std::string("\n-----END K-----\n", 17),
     "K=41041041..114 SENTINEL=000000|input_ended"},
    {"line_80", std::string("-----BEGIN K-----\n", 18) + std::string(80, 'Q') + std::string("\n-----END K-----\n", 17),
     "|refused"},
    {"line_of_254",
     std::string("-----BEGIN K-----\n", 18) + std::string(254, 'Q') + std::string("\nQUJD\n-----END K-----\n", 22),
     "|refused"},
    {"bad_char",
     std::string("-----BEGIN A-----\nQU*D\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 78),
     "|refused"},
    {"bad_char_whole_groups",
     std::string("-----BEGIN A-----\nQU*JD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 79),
     "|refused"},
    {"bad_char_past_64",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') +
         std::string("\nQU*D\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 61),
     "A=41041041..48 B=414243 SENTINEL=000000|input_ended"},
    {"bad_base64_length",
     std::string("-----BEGIN A-----\nQUJ\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 77),
     "|refused"},
    {"padding_then_data",
     std::string("-----BEGIN A-----\nQQ==\nQUJD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 83),
     "A=410000414243 B=414243 SENTINEL=000000|input_ended"},
    {"three_paddings",
     std::string("-----BEGIN A-----\nQ===\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 78),
     "A=40 B=414243 SENTINEL=000000|input_ended"},
    {"dash_ends",
     std::string("-----BEGIN A-----\nQUJD-garbage*\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 87),
     "A=414243 B=414243 SENTINEL=000000|input_ended"},
    {"dash_first",
     std::string("-----BEGIN A-----\n--QUJD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 80),
     "|refused"},
    {"dash_inside_group",
     std::string("-----BEGIN A-----\nQUJ-\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 78),
     "|refused"},
    {"empty_data", std::string("-----BEGIN A-----\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 73),
     "|refused"},
    {"mismatched_end",
     std::string("-----BEGIN A-----\nQUJD\n-----END B-----\n-----BEGIN C-----\nQUJD\n-----END C-----\n", 78),
     "|refused"},
    {"end_trailing_text", std::string("-----BEGIN A-----\nQUJD\n-----END A-----xyz\n", 42), "|refused"},
    {"begin_trailing_spaces", std::string("-----BEGIN A-----  \t\nQUJD\n-----END A-----\n", 42),
     "A=414243 SENTINEL=000000|input_ended"},
    {"crlf", std::string("-----BEGIN A-----\r\nQUJD\r\n-----END A-----\r\n", 42),
     "A=414243 SENTINEL=000000|input_ended"},
    {"bom", std::string("\xEF\xBB\xBF-----BEGIN A-----\nQUJD\n-----END A-----\n", 42), "SENTINEL=000000|input_ended"},
    {"bom_later", std::string("text\n\xEF\xBB\xBF-----BEGIN A-----\nQUJD\n-----END A-----\n", 47),
     "SENTINEL=000000|input_ended"},
    {"bom_on_data",
     std::string("-----BEGIN A-----\n\xEF\xBB\xBFQUJD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n",
                 81),
     "|refused"},
    {"high_bytes_end", std::string("-----BEGIN A-----\xC3\xA9\nQUJD\xFF\n-----END A-----\n", 42),
     "A=414243 SENTINEL=000000|input_ended"},
    {"high_byte_inside", std::string("-----BEGIN A-----\nQ\xD5JD\n-----END A-----\n", 39),
     "A=414243 SENTINEL=000000|input_ended"},
    {"nul_in_line",
     std::string("-----BEGIN A-----\nQU\x00JD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 79),
     "|refused"},
    {"nul_at_start", std::string("\x00\n-----BEGIN A-----\nQUJD\n-----END A-----\n", 41), "|input_ended"},
    {"nul_line_in_header", std::string("-----BEGIN A-----\na: b\n\x00\nQUJD\n-----END A-----\n", 46),
     "A{a: b|}=414243 SENTINEL=000000|input_ended"},
    {"nul_line_in_data", std::string("-----BEGIN A-----\nQUJD\n\x00\n-----END A-----\n", 41), "|refused"},
    {"begin_after_253", std::string(253, 'x') + std::string("-----BEGIN A-----\nQUJD\n-----END A-----\n", 39),
     "A=414243 SENTINEL=000000|input_ended"},
    {"begin_after_254", std::string(254, 'x') + std::string("-----BEGIN A-----\nQUJD\n-----END A-----\n", 39),
     "SENTINEL=000000|input_ended"},
    {"no_end", std::string("-----BEGIN A-----\nQUJD\n", 23), "|refused"},
    {"ws_inside", std::string("-----BEGIN A-----\nQU JD\n\tQUJD\n-----END A-----\n", 46),
     "A=414243414243 SENTINEL=000000|input_ended"},
    {"colon_after_blank", std::string("-----BEGIN A-----\nx\n\nQU:D\n-----END A-----\n", 42), "|refused"},
    {"full_at",
     std::string("-----BEGIN A-----\n", 18) + std::string(63, 'Q') +
         std::string("@\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 57),
     "|refused"},
    {"full_dot",
     std::string("-----BEGIN A-----\n", 18) + std::string(63, 'Q') +
         std::string(".\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 57),
     "|refused"},
    {"full_colon",
     std::string("-----BEGIN A-----\n", 18) + std::string(63, 'Q') +
         std::string(":\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 57),
     "|refused"},
    {"full_high",
     std::string("-----BEGIN A-----\n", 18) + std::string(63, 'Q') +
         std::string("\xFB\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 57),
     "|refused"},
    {"full_dash_group",
     std::string("-----BEGIN A-----\nQUJ-", 22) + std::string(60, 'Q') +
         std::string("\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 56),
     "|refused"},
    {"padding_then_full",
     std::string("-----BEGIN A-----\nQQ==\n", 23) + std::string(64, 'Q') +
         std::string("\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 56),
     "A=41000041..46 B=414243 SENTINEL=000000|input_ended"},
    {"extra_group_after_pad",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') + std::string("\nlA==\nAAAA\n-----END A-----\n", 27),
     "A=41041041..54 SENTINEL=000000|input_ended"},
    {"blank_before_end_enc",
     std::string("-----BEGIN K-----\na: b\n\n", 24) + std::string(64, 'Q') + std::string("\n", 1) +
         std::string(64, 'Q') + std::string("\n\n-----END K-----\n", 18),
     "K{a: b|}=41041041..96 SENTINEL=000000|input_ended"},
    {"blank_before_end_noenc",
     std::string("-----BEGIN K-----\n", 18) + std::string(64, 'Q') + std::string("\n", 1) + std::string(64, 'Q') +
         std::string("\n\n-----END K-----\n", 18),
     "|refused"},
    {"line_253_exact",
     std::string("-----BEGIN K-----\n", 18) + std::string(252, 'Q') + std::string("\n-----END K-----\n", 17),
     "|refused"},
    {"line_253_then_nl",
     std::string("-----BEGIN K-----\na: b\n", 23) + std::string(253, 'Q') +
         std::string("\n\nQUJD\n-----END K-----\n", 23),
     "|refused"},
    {"cr_only", std::string("-----BEGIN A-----\rQUJD\r-----END A-----\r", 39), "|refused"},
    {"label_empty", std::string("-----BEGIN -----\nQUJD\n-----END -----\n", 37), "=414243 SENTINEL=000000|input_ended"},
    {"many_full_lines",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') + std::string("\n", 1) + std::string(64, 'Q') +
         std::string("\n", 1) + std::string(64, 'Q') + std::string("\nQUJD\n-----END A-----\n", 22),
     "A=41041041..147 SENTINEL=000000|input_ended"},
    {"full_lines_then_bad",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') + std::string("\n", 1) + std::string(64, 'Q') +
         std::string("\nQU*D\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 61),
     "A=41041041..96 B=414243 SENTINEL=000000|input_ended"},
    {"full_lines_then_80",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') + std::string("\n", 1) + std::string(80, 'Q') +
         std::string("\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 56),
     "|refused"},
    {"full_then_dash",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') +
         std::string("\n-QUJD\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 62),
     "A=41041041..48 B=414243 SENTINEL=000000|input_ended"},
    {"full_then_short_pad_then_more",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') + std::string("\nQQ==\n", 6) + std::string(64, 'Q') +
         std::string("\n-----END A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n", 56),
     "A=41041041..94 B=414243 SENTINEL=000000|input_ended"},
    {"cr_in_full",
     std::string("-----BEGIN A-----\n", 18) + std::string(64, 'Q') + std::string("\r\n", 2) + std::string(64, 'Q') +
         std::string("\r\n-----END A-----\n", 18),
     "A=41041041..96 SENTINEL=000000|input_ended"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Scanner, ::testing::ValuesIn(scanner_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixtures, and every input a fuzz target once failed on.
TEST(ScannerOnFiles, TakesPassesOverAndListsAlike)
{
    int files = 0;
    for (const std::filesystem::path folder : {test::fixtures_folder(), std::string(QUORVANE_FUZZ_REGRESSIONS_DIR)})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".pem") {
                EXPECT_EQ(test::scanner_disagreement(test::read_text(entry.path())), "") << entry.path();
                ++files;
            }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quorvane

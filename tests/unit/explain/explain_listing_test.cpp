/*
 * Checks how the blocks of a PEM file are listed, at two levels. Some tests call the listing or
 * the label reader directly, on generated files or fixtures, and look at counts, labels and
 * headers alone. The others go through a full explain run, where the key and certificate reads
 * have also taken place, so they can check which block decided which read. That second group needs
 * a passphrase wherever the key is encrypted, since a key read that fails leaves the certificate
 * blocks deciding nothing.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "explain_listing.h"
#include "explain_test_support.h"
#include "fixtures.h"
#include "pem_label.h"

namespace quorvane {
namespace {

// A file of `count` blocks labelled `label` lists the first thousand and
// counts the others: past the limit, a block is listed only when it is the
// first key or the first certificate block.
TEST(ExplainListingLimit, TheThousandthBlockIsListedAndTheNextCounted)
{
    // The first two rows stand on either side of the limit: 1000 blocks leave none over, 1001
    // leave one. In the last two rows the first key or certificate is the very first block and is
    // already listed, so the 1001st is only another of its kind and is counted like an unrelated
    // one.
    const struct {
        const char* label;
        int count;
        std::size_t listed;
        std::size_t counted;
    } cases[] = {
        {"UNRELATED", 1000, 1000, 0},
        {"UNRELATED", 1001, 1000, 1},
        {"CERTIFICATE", 1001, 1000, 1},
        {"RSA PRIVATE KEY", 1001, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + c.label);
        // An array and not a pointer to a literal, because mkstemp writes the name it chose over
        // the X's.
        char path[] = "/tmp/quorvane-listing-XXXXXX";
        const int descriptor = mkstemp(path);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        {
            // The inner scope closes the stream, so that everything is written out before the
            // listing opens the file.
            std::ofstream file(path, std::ios::binary);
            for (int index = 0; index < c.count; ++index)
                file << "-----BEGIN " << c.label << "-----\nAAAA\n-----END " << c.label << "-----\n";
        }
        ExplainReport report;
        static_cast<void>(list_blocks(path, report));
        std::remove(path);
        EXPECT_EQ(report.blocks.size(), c.listed);
        EXPECT_EQ(report.blocks_not_listed, c.counted);
    }
}

// Every label a tool writes is shown whole; a label ends at the first
// character that cannot be in one: a control or non-ASCII byte, a hyphen or
// a space that does not stand between two other characters.
TEST(PemLabel, EndsAtTheFirstCharacterThatCannotBeInALabel)
{
    // An empty label and "-RSA" both show nothing; only runs_on tells them apart. In "RSA  PRIVATE
    // KEY" the first space is followed by another space, not by a character of the label, so the
    // label ends at "RSA". The hyphen of "NEW-STYLE" has a letter on each side and stays.
    const struct {
        const char* raw;
        const char* shown;
        bool runs_on;
    } cases[] = {
        {"RSA PRIVATE KEY", "RSA PRIVATE KEY", false},
        {"X9.42 DH PARAMETERS", "X9.42 DH PARAMETERS", false},
        {"SSH2 ENCRYPTED PRIVATE KEY", "SSH2 ENCRYPTED PRIVATE KEY", false},
        {"NEW-STYLE LABEL", "NEW-STYLE LABEL", false},
        {"", "", false},
        {"PRIVATE KEY----- MIGHAgEAMBMG -----END PRIVATE KEY", "PRIVATE KEY", true},
        {"PRIVATE KEY-----\rMIGHAgEAMBMG", "PRIVATE KEY", true},
        {"RSA PRIVATE KEY ", "RSA PRIVATE KEY", true},
        {"RSA  PRIVATE KEY", "RSA", true},
        {"-RSA", "", true},
        {"caf\xc3\xa9", "caf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const ShownLabel shown = shown_label(c.raw);
        EXPECT_EQ(shown.label, c.shown);
        EXPECT_EQ(shown.runs_on, c.runs_on);
    }
}

// The checker's grammar decides each column: headers it reads are accepted
// even when the cipher they name is not, and that cipher is named.
TEST(ExplainListingHeaders, CipherOutsideTheSetIsNamedUnderAcceptedHeaders)
{
    const struct {
        const char* file;
        const char* cipher;
        bool cipher_accepted;
    } cases[] = {
        {"rsa-bf-cbc.pem", "BF-CBC", false},
        {"rsa-aes-256-cbc.pem", "AES-256-CBC", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ExplainReport report;
        // The listing is given no passphrase: the headers are in clear, so the cipher is known
        // without opening the key.
        static_cast<void>(list_blocks(test::fixture(c.file).c_str(), report));
        ASSERT_FALSE(report.blocks.empty());
        const ListedBlock& key = report.blocks.front();
        EXPECT_TRUE(key.encrypted);
        EXPECT_TRUE(key.headers_accepted);
        EXPECT_EQ(key.cipher, c.cipher);
        EXPECT_EQ(key.cipher_accepted, c.cipher_accepted);
    }
}

// One expected block. `suits` follows from the label alone, `decides` from what the reads did: a
// second key suits the key read but decides none, and a malformed request suits nothing yet
// decides the key read.
struct BlockRow {
    long line;
    const char* label;
    BlockRole suits;
    const char* cipher;  // nullptr: no DEK-Info
    bool cipher_accepted;
    BlockRole decides;
    bool malformed;
};

struct ListingCase {
    const char* file;
    std::vector<BlockRow> rows;
};

// GoogleTest prints a parameter with this; without it a failing case would show as raw bytes
// instead of its file name.
std::ostream& operator<<(std::ostream& out, const ListingCase& c) { return out << c.file; }

class ListsBlocks : public ::testing::TestWithParam<ListingCase> {};

const BlockRole key = BlockRole::key;
const BlockRole certificate = BlockRole::certificate;
const BlockRole none = BlockRole::none;

const ListingCase listing_cases[] = {
    {"rsa-aes-256-cbc.pem",
     {{1, "RSA PRIVATE KEY", key, "AES-256-CBC", true, key, false},
      {19, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    // The key read fails, so the certificate read never happens.
    {"two-keys-first-unsupported.pem",
     {{1, "RSA PRIVATE KEY", key, "BF-CBC", false, key, false},
      {19, "RSA PRIVATE KEY", key, "AES-256-CBC", true, none, false},
      {37, "CERTIFICATE", certificate, nullptr, false, none, false}}},
    {"request-first.pem",
     {{1, "CERTIFICATE REQUEST", none, nullptr, false, none, false},
      {11, "RSA PRIVATE KEY", key, "AES-256-CBC", true, key, false},
      {29, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    {"trusted-then-certificate.pem",
     {{1, "RSA PRIVATE KEY", key, "AES-256-CBC", true, key, false},
      {19, "TRUSTED CERTIFICATE", none, nullptr, false, none, false},
      {31, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    {"rsa-rc4-no-comma.pem",
     {{1, "RSA PRIVATE KEY", key, "RC4", true, key, false},
      {19, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    // Nothing is listed past the malformed block, which decides the key read.
    {"malformed-block-first.pem", {{1, "CERTIFICATE REQUEST", none, nullptr, false, key, true}}},
};

TEST_P(ListsBlocks, EachBlockWithWhatItSuitsAndWhichReadItDecides)
{
    const ListingCase& c = GetParam();
    const ExplainReport report = explain(fixture(c.file), test::passphrase);
    // Stops here on a different count, since the loop indexes both lists together.
    ASSERT_EQ(report.blocks.size(), c.rows.size());
    for (std::size_t index = 0; index < c.rows.size(); ++index) {
        const BlockRow& row = c.rows[index];
        const ListedBlock& block = report.blocks[index];
        SCOPED_TRACE("block at line " + std::to_string(row.line));
        EXPECT_EQ(block.line, row.line);
        EXPECT_EQ(block.label, row.label);
        EXPECT_EQ(block.suits, row.suits);
        EXPECT_EQ(block.encrypted, row.cipher != nullptr);
        // A null cipher in the row becomes the empty string, as a std::string must not be compared
        // with a null pointer.
        EXPECT_EQ(block.cipher, row.cipher != nullptr ? row.cipher : "");
        EXPECT_EQ(block.cipher_accepted, row.cipher_accepted);
        EXPECT_EQ(block.decides, row.decides);
        EXPECT_EQ(block.malformed, row.malformed);
    }
    // Only the last row can be malformed, because the listing stops there. Each case therefore
    // needs at least one row.
    EXPECT_EQ(report.listing_end, c.rows.back().malformed ? ListingEnd::malformed_block : ListingEnd::input_ended);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListsBlocks, ::testing::ValuesIn(listing_cases));

// The listing reads headers with the checker's own grammar: a key block
// whose headers the checker refuses is never listed with an accepted cipher.
TEST(ExplainListing, RefusedHeadersAreListedAsRefusedWhateverCipherTheyName)
{
    // Ends at the comma, so the IV that follows in the fixture stays in place after the
    // replacement. In the variant with Proc-Type second, DEK-Info has its own "0" and the leftover
    // IV becomes the value of X-IV.
    const std::string accepted = "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,";
    const struct {
        const char* name;
        std::string headers;
    } variants[] = {
        {"DEK-Info alone", "DEK-Info: AES-256-CBC,"},
        {"Proc-Type after DEK-Info", "DEK-Info: AES-256-CBC,0\nProc-Type: 4,ENCRYPTED\nX-IV: "},
        {"MIC-ONLY", "Proc-Type: 4,MIC-ONLY\nDEK-Info: AES-256-CBC,"},
        {"another header between", "Proc-Type: 4,ENCRYPTED\nComment: x\nDEK-Info: AES-256-CBC,"},
        {"lower case", "proc-type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"},
    };
    const std::string original = read_text(fixture("rsa-aes-256-cbc.pem"));
    // Without this text in the fixture, the replace below would be given npos and throw.
    ASSERT_NE(original.find(accepted), std::string::npos);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        std::string content = original;
        const TemporaryFile file(content.replace(content.find(accepted), accepted.size(), variant.headers));
        const ExplainReport report = explain(file.path, test::passphrase);
        ASSERT_FALSE(report.blocks.empty());
        EXPECT_EQ(report.key.finding, Finding::headers_not_accepted);
        EXPECT_TRUE(report.blocks.front().encrypted);
        EXPECT_FALSE(report.blocks.front().headers_accepted);
        EXPECT_FALSE(report.blocks.front().cipher_accepted);
        // No cipher is named although each variant's DEK-Info names one: refused headers are not
        // read for it.
        EXPECT_EQ(report.blocks.front().cipher, "");
        EXPECT_FALSE(report.passphrase_needed);
    }
}

TEST(ExplainListing, ManyBlocksAreCountedPastTheLimitButTheDecidingOnesStayListed)
{
    std::string content;
    for (int index = 0; index < 1500; ++index)
        content += "-----BEGIN UNRELATED-----\nAAAA\n-----END UNRELATED-----\n";
    const TemporaryFile file(content + read_text(fixture("rsa-plain.pem")));
    const ExplainReport report = explain(file.path, "");
    EXPECT_TRUE(report.accepted);
    // 1500 unrelated blocks and the fixture's key and certificate make 1502. The first thousand
    // and those two are listed, 1002 in all, and 500 are counted.
    EXPECT_EQ(report.blocks.size() + report.blocks_not_listed, 1502U);
    EXPECT_LT(report.blocks.size(), 1500U);
    // With fewer than two blocks, the unsigned size() - 2 below would wrap round.
    ASSERT_GE(report.blocks.size(), 2U);
    EXPECT_EQ(report.blocks[report.blocks.size() - 2].decides, BlockRole::key);
    EXPECT_EQ(report.blocks.back().decides, BlockRole::certificate);
    EXPECT_EQ(report.blocks.back().line, 1500 * 3 + 16);
}

}  // namespace
}  // namespace quorvane

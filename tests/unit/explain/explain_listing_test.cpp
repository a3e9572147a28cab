#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "explain_listing.h"
#include "fixtures.h"

namespace quorvane {
namespace {

// A file of `count` blocks labelled `label` lists the first thousand and
// counts the others: past the limit, a block is listed only when it is the
// first key or the first certificate block.
TEST(ExplainListingLimit, TheThousandthBlockIsListedAndTheNextCounted)
{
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
        char path[] = "/tmp/quorvane-listing-XXXXXX";
        const int descriptor = mkstemp(path);
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        {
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
        static_cast<void>(list_blocks(test::fixture(c.file).c_str(), report));
        ASSERT_FALSE(report.blocks.empty());
        const ListedBlock& key = report.blocks.front();
        EXPECT_TRUE(key.encrypted);
        EXPECT_TRUE(key.headers_accepted);
        EXPECT_EQ(key.cipher, c.cipher);
        EXPECT_EQ(key.cipher_accepted, c.cipher_accepted);
    }
}

}  // namespace
}  // namespace quorvane

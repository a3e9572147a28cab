#include <gtest/gtest.h>

#include "pem_encryption.h"

namespace quorvane {
namespace {

// The converter decrypts a key block only when its first header line is
// "Proc-Type:" naming ENCRYPTED: a "Proc-Type: 4,MIC-ONLY" header, or the
// word in another header line, leaves the block to be decoded as it is.
TEST(ConverterEncryptionHeaders, NeedBothProcTypeAndEncrypted)
{
    const struct {
        const char* header;
        bool encrypted;
    } cases[] = {
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n", true},
        {"Proc-Type: 4,MIC-ONLY\n", false},
        {"Comment: ENCRYPTED by the old tool\n", false},
        {"Proc-Type: 4,MIC-ONLY\nComment: ENCRYPTED by the old tool\n", false},
        {"Comment: Proc-Type: 4,ENCRYPTED\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_encryption_headers(c.header), c.encrypted) << c.header;
}

}  // namespace
}  // namespace quorvane

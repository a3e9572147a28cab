// The text repairs on their own: what each makes of the damage it is for,
// and that text OpenSSL 0.9.8's reader takes as it is is left alone.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "text_repair.h"

namespace quorvane {
namespace {

struct RepairCase {
    const char* name;
    std::string text;
    std::string repaired;  // empty: left alone
    unsigned damage;
};

std::ostream& operator<<(std::ostream& out, const RepairCase& c) { return out << c.name; }

class TextRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(TextRepair, RepairsOnlyTheDamageItIsFor)
{
    const RepairCase& c = GetParam();
    WipedBytes repaired;
    const auto* data = reinterpret_cast<const unsigned char*>(c.text.data());
    EXPECT_EQ(repair_pem_text(data, c.text.size(), repaired), c.damage);
    EXPECT_EQ(std::string(repaired.bytes.begin(), repaired.bytes.end()), c.repaired);
}

const std::string line64(64, 'A');
const std::string begin = "-----BEGIN CERTIFICATE-----\n";
const std::string end = "-----END CERTIFICATE-----\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, TextRepair,
    ::testing::Values(RepairCase{"byte_order_mark_before_begin", "\xEF\xBB\xBF" + begin + "AAAA\n" + end,
                                 begin + "AAAA\n" + end, damage_byte_order_mark},
                      RepairCase{"byte_order_mark_before_a_later_begin",
                                 begin + "AAAA\n" + end + "\xEF\xBB\xBF" + begin + "AAAA\n" + end,
                                 begin + "AAAA\n" + end + begin + "AAAA\n" + end, damage_byte_order_mark},
                      RepairCase{"byte_order_mark_before_other_text", "\xEF\xBB\xBFnotes\n" + begin + "AAAA\n" + end,
                                 "", damage_none},
                      RepairCase{"base64_on_one_line", begin + line64 + line64 + "AAAA\n" + end,
                                 begin + line64 + "\n" + line64 + "\nAAAA\n" + end, damage_long_lines},
                      RepairCase{"base64_wrapped_at_76_with_crlf", begin + line64 + "AAAAAAAAAAAA\r\nAAAA\r\n" + end,
                                 begin + line64 + "\nAAAAAAAAAAAA\nAAAA\r\n" + end, damage_long_lines},
                      RepairCase{"base64_of_64_left_alone", begin + line64 + "\nAAAA\n" + end, "", damage_none},
                      RepairCase{"long_header_line_left_alone",
                                 "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," +
                                     std::string(70, '0') + "\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                                 "", damage_none},
                      RepairCase{"long_text_outside_blocks_left_alone", line64 + line64 + "\n" + begin + "AAAA\n" + end,
                                 "", damage_none}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane

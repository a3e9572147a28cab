// The text repairs on their own: what each makes of the damage it is for,
// and that text OpenSSL 0.9.8's reader takes as it is is left alone; then
// the converter's repairs of text real tools damaged.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "text_repair.h"
#include "tool_made_files.h"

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

using test::FormsTest;
using test::subjects;

// Text damaged on the way, by the tools that damage it: the checker's
// verdict stays, the converter reads it as it was meant and says so on one
// line.

struct DamageCase {
    const char* name;
    const char* commands;  // make damaged.pem from key.pem and cert.pem
    const char* repaired;  // what the converter's line names; null: nothing to repair
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.name; }

class DamagedText : public FormsTest, public ::testing::WithParamInterface<DamageCase> {};

const DamageCase damage_cases[] = {
    {"utf16_with_bom", "cat key.pem cert.pem | iconv -f UTF-8 -t UTF-16 > damaged.pem", "text in UTF-16 read as UTF-8"},
    {"utf16_big_endian", "{ printf '\\376\\377'; cat key.pem cert.pem | iconv -f UTF-8 -t UTF-16BE; } > damaged.pem",
     "text in UTF-16 read as UTF-8"},
    {"cr_only", "cat key.pem cert.pem | tr '\\n' '\\r' > damaged.pem", "lines ending in CR alone read as lines"},
    {"indented", "cat key.pem cert.pem | sed 's/^/    /' > damaged.pem", "indented lines read without their indent"},
    {"end_into_begin", "head -c -1 key.pem > damaged.pem && cat cert.pem >> damaged.pem",
     "an END line running into the next BEGIN split in two"},
    {"indented_and_windows_line_ends", "cat key.pem cert.pem | sed 's/^/\\t/; s/$/\\r/' > damaged.pem",
     "indented lines read without their indent"},
    // What the application's OpenSSL 0.9.8 reads otherwise than OpenSSL 3.
    {"byte_order_mark", "{ printf '\\357\\273\\277'; cat key.pem cert.pem; } > damaged.pem",
     "a UTF-8 byte-order mark before a BEGIN line left out"},
    {"base64_on_one_line",
     "cat key.pem cert.pem | awk '/^-----/ { if (line) print line; line = \"\"; print; next } { line = line $0 }' "
     "> damaged.pem",
     "base64 lines longer than 64 characters cut at 64"},
    {"pkcs8_under_the_rsa_label", "sed 's/ PRIVATE KEY-----/ RSA PRIVATE KEY-----/' key.pem cert.pem > damaged.pem",
     nullptr},
    {"pkcs7_beside_the_key", "cp key.pem damaged.pem && openssl crl2pkcs7 -nocrl -certfile cert.pem >> damaged.pem",
     nullptr},
    {"trusted_certificate_beside_the_key",
     "cp key.pem damaged.pem && openssl x509 -in cert.pem -trustout >> damaged.pem", nullptr},
};

TEST_P(DamagedText, TheCheckerRefusesItAndTheConverterReadsItAsMeant)
{
    const DamageCase& c = GetParam();
    make_key_and_certificate();
    ASSERT_TRUE(make(c.commands)) << c.commands;
    EXPECT_FALSE(check(path("damaged.pem")).accepted());

    const test::CommandRun run = convert({"--unencrypted", path("damaged.pem"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    if (c.repaired != nullptr) {
        EXPECT_EQ(run.error_output,
                  "quorvane-convert: read " + path("damaged.pem") + " as it was meant: " + c.repaired + "\n");
    } else {
        EXPECT_EQ(run.error_output, "");
    }
    const CheckReport converted = check(path("out.pem"));
    ASSERT_TRUE(converted.accepted());
    EXPECT_EQ(subjects(path("out.pem")), std::vector<std::string>{"/CN=forms-leaf"});
    const CheckReport original = check(path("key.pem"));
    EXPECT_EQ(EVP_PKEY_eq(converted.private_key.get(), original.private_key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedText, ::testing::ValuesIn(damage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage the converter does not repair is refused on one line, nothing
// written.
TEST_F(FormsTest, UnrepairedDamageIsOneLineAndNothingWritten)
{
    make_key_and_certificate();
    ASSERT_TRUE(make("sed '2s/./#/' key.pem > damaged.pem && cat cert.pem >> damaged.pem"));
    const test::CommandRun run = convert({"--unencrypted", path("damaged.pem"), path("out.pem")});
    EXPECT_EQ(run.status, convert_failed);
    EXPECT_EQ(std::count(run.error_output.begin(), run.error_output.end(), '\n'), 1) << run.error_output;
    EXPECT_FALSE(std::filesystem::exists(path("out.pem")));
}

}  // namespace
}  // namespace quorvane

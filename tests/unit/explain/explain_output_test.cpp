#include "explain_test_support.h"

namespace quorvane {
namespace {

// A BEGIN line that runs on holds what follows it: the block's data, for an
// unencrypted key flattened onto one line (line ends turned into spaces) or
// saved with CR-only line ends, the key itself; or text meant for the
// terminal. The label shown ends where a label cannot go on, and says the
// line runs on; nothing past it reaches the text, the reason or the JSON.
TEST(ExplainOutput, LabelEndsWhereALabelCannotGoOnAndNothingPastItIsShown)
{
    std::string key;
    std::vector<std::string> key_data;
    {
        std::istringstream lines(read_text(fixture("ec-plain.pem")));
        for (std::string line; std::getline(lines, line) && key.find("-----END") == std::string::npos;) {
            key += line + "\n";
            if (line.rfind("-----", 0) != 0)
                key_data.push_back(line.substr(0, 16));
        }
    }
    ASSERT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0U);
    ASSERT_FALSE(key_data.empty());
    const auto with_line_ends = [&](char line_end) {
        std::string text = key;
        std::replace(text.begin(), text.end(), '\n', line_end);
        return text;
    };
    const std::string hostile = "A\x1b[31m\xff\xfe\xc2\x9b\x9b"
                                "2J";
    const struct {
        const char* name;
        std::string content;
        const char* label;
        bool decides;  // the block decides the key read, so that the reason names it
        std::vector<std::string> never_shown;
    } cases[] = {
        {"flattened key", with_line_ends(' '), "EC PRIVATE KEY", true, key_data},
        {"key with CR-only line ends", with_line_ends('\r'), "EC PRIVATE KEY", true, key_data},
        {"control characters",
         "-----BEGIN " + hostile + "-----\nAAAA\n-----END " + hostile + "-----\n",
         "A",
         false,
         {"[31m", "2J"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFile file(c.content);
        const ExplainReport report = explain(file.path, "");
        ASSERT_EQ(report.blocks.size(), 1U);
        const std::string json = to_json_line(report);
        const nlohmann::json parsed = nlohmann::json::parse(json);
        EXPECT_EQ(parsed["blocks"][0]["label"], c.label);
        EXPECT_EQ(parsed["blocks"][0]["label_runs_on"], true);
        const std::string text = rendered(report);
        expect_harmless(text);
        EXPECT_NE(text.find("(its BEGIN line runs on past the label)"), std::string::npos) << text;
        if (c.decides) {
            EXPECT_NE(report.reason.find(std::string("(") + c.label + ", on a BEGIN line that runs on)"),
                      std::string::npos)
                << report.reason;
        }
        for (const std::string& secret : c.never_shown) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
            EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
        }
    }
}

// A file name that is not UTF-8 is shown with U+FFFD in `file`; `file_bytes`
// holds it exactly, so that the file can be found again.
TEST(ExplainOutput, JsonFileBytesGiveTheNameBack)
{
    // The name itself contains a backslash followed by x41. Unless that backslash is doubled,
    // decoding would turn the four characters into an A.
    const std::string name = "/nonexistent/caf\xe9\\x41 \xc3\xa9\x9b.pem";
    const ExplainReport report = explain(name, "");
    const nlohmann::json parsed = nlohmann::json::parse(to_json_line(report));
    const std::string exact = parsed["file_bytes"].get<std::string>();
    EXPECT_EQ(exact, "/nonexistent/caf\\xE9\\\\x41 \xc3\xa9\\x9B.pem");
    std::string decoded;
    for (std::size_t index = 0; index < exact.size(); ++index) {
        // Undoes the escapes: a doubled backslash gives one, and anything else after a backslash
        // is taken as x with two hex digits. For \xE9 the index stands on the x, the digits E9
        // become byte 233, and adding 2 leaves it on the 9, which the loop then steps past.
        if (exact[index] != '\\') {
            decoded += exact[index];
        } else if (exact[++index] == '\\') {
            decoded += '\\';
        } else {
            decoded += static_cast<char>(std::stoi(exact.substr(index + 1, 2), nullptr, 16));
            index += 2;
        }
    }
    EXPECT_EQ(decoded, name);
    EXPECT_NE(parsed["file"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
}

TEST(ExplainOutput, JsonCarriesEveryField)
{
    const ExplainReport report = explain(fixture("two-keys-first-other-passphrase.pem"), test::passphrase);
    const nlohmann::json parsed = nlohmann::json::parse(to_json_line(report));
    EXPECT_EQ(parsed["file"], fixture("two-keys-first-other-passphrase.pem"));
    EXPECT_EQ(parsed["accepted"], false);
    EXPECT_EQ(parsed["lines"], nlohmann::json::array({message::no_key_in_file, message::key_not_loaded}));
    EXPECT_EQ(parsed["reason"], report.reason);
    EXPECT_EQ(parsed["remedy"], report.remedy);
    EXPECT_EQ(parsed["key_finding"], "decryption_failed");
    EXPECT_TRUE(parsed["certificate_finding"].is_null());
    EXPECT_EQ(parsed["passphrase"], "given");
    EXPECT_EQ(parsed["listing_end"], "end of file");
    EXPECT_EQ(parsed["blocks_not_listed"], 0);
    EXPECT_EQ(parsed["warnings"].size(), report.warnings.size());
    ASSERT_EQ(parsed["blocks"].size(), 3U);
    EXPECT_EQ(parsed["blocks"][0], nlohmann::json({{"line", 1},
                                                   {"label", "RSA PRIVATE KEY"},
                                                   {"label_runs_on", false},
                                                   {"suits", "key"},
                                                   {"headers_accepted", true},
                                                   {"cipher", "AES-256-CBC"},
                                                   {"cipher_accepted", true},
                                                   {"decides", "key"},
                                                   {"malformed", false}}));
    EXPECT_TRUE(parsed["blocks"][2]["headers_accepted"].is_null());
    EXPECT_TRUE(parsed["blocks"][2]["cipher"].is_null());
    EXPECT_TRUE(parsed["blocks"][2]["cipher_accepted"].is_null());
    EXPECT_TRUE(parsed["blocks"][2]["decides"].is_null());
}

// The cipher column and the JSON "cipher" field of a key block, from what
// the checker makes of its headers: a cipher outside the eight is named and
// marked refused; headers the checker refuses name no cipher at all.
TEST(ExplainOutput, CipherOfABlockAsTheCheckerReadsItsHeaders)
{
    std::string refused_headers = read_text(fixture("rsa-aes-256-cbc.pem"));
    const std::string proc_type = "Proc-Type: 4,ENCRYPTED\n";
    // Without the header, erase would be given npos and throw.
    ASSERT_NE(refused_headers.find(proc_type), std::string::npos);
    refused_headers.erase(refused_headers.find(proc_type), proc_type.size());
    const TemporaryFile headers_refused(refused_headers);
    const struct {
        std::string path;
        // The spaces around the name are part of the match: a refused cipher listed without its
        // mark would not be found.
        const char* column;  // the cipher column of the text listing
        nlohmann::json cipher;
        nlohmann::json cipher_accepted;
    } cases[] = {
        {fixture("rsa-aes-256-cbc.pem"), " AES-256-CBC  ", "AES-256-CBC", true},
        {fixture("rsa-bf-cbc.pem"), " BF-CBC (refused)  ", "BF-CBC", false},
        {headers_refused.path, " headers (refused)  ", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ExplainReport report = explain(c.path, test::passphrase);
        ASSERT_FALSE(report.blocks.empty());
        const std::string text = rendered(report);
        const std::size_t key_row = text.find(" RSA PRIVATE KEY ");
        ASSERT_NE(key_row, std::string::npos) << text;
        // Cuts the text down to the key's own line, so that a cipher named elsewhere in the output
        // cannot satisfy the check.
        const std::string row = text.substr(key_row, text.find('\n', key_row) - key_row);
        EXPECT_NE(row.find(c.column), std::string::npos) << row;
        // Taken as a copy, because the parsed document it comes from is a temporary that is gone
        // after this statement.
        const nlohmann::json block = nlohmann::json::parse(to_json_line(report))["blocks"][0];
        EXPECT_EQ(block["cipher"], c.cipher) << block;
        EXPECT_EQ(block["cipher_accepted"], c.cipher_accepted) << block;
    }
}

}  // namespace
}  // namespace quorvane

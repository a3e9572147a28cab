#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "explain.h"
#include "fixtures.h"

namespace quorvane {
namespace {

using test::fixture;

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file of its own for a test, removed when the test ends.
struct TemporaryFile {
    std::string path;
    explicit TemporaryFile(const std::string& content)
    {
        char name[] = "/tmp/quorvane-explain-gaps-XXXXXX";
        const int descriptor = mkstemp(name);
        if (descriptor >= 0)
            close(descriptor);
        path = name;
        std::ofstream(path, std::ios::binary) << content;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { std::remove(path.c_str()); }
};

// The text of `file` from its first "-----BEGIN `label`-----" line on.
std::string block_of(const std::string& file, const std::string& label)
{
    const std::string text = read_text(fixture(file));
    const std::size_t begin = text.find("-----BEGIN " + label + "-----");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

ExplainReport explain(const std::string& path, const char* passphrase)
{
    PasswordBuffer buffer;
    std::snprintf(buffer.text, sizeof buffer.text, "%s", passphrase);
    ExplainOptions options;
    options.passphrase = &buffer;
    return explain_file(path.c_str(), options);
}

// The reason names the first TRUSTED CERTIFICATE block, not a later one.
TEST(ExplainGaps, TrustedOnlyReasonNamesTheFirstTrustedBlock)
{
    const TemporaryFile file(read_text(fixture("trusted-certificate.pem")) +
                             block_of("trusted-certificate.pem", "TRUSTED CERTIFICATE"));
    const ExplainReport report = explain(file.path, test::passphrase);
    EXPECT_NE(report.reason.find("(the first at line 19)"), std::string::npos) << report.reason;
}

// The tool opens only a traditional key block with the passphrase: a
// PKCS#8 block with encryption headers fails whatever it is, so the
// explainer has no passphrase to ask for.
TEST(ExplainGaps, NoPassphraseAskedForAKeyTheToolNeverDecrypts)
{
    int asks = 0;
    ExplainOptions options;
    options.ask = [&](PasswordBuffer& out) {
        ++asks;
        std::snprintf(out.text, sizeof out.text, "%s", test::passphrase);
        return true;
    };
    const ExplainReport report = explain_file(fixture("pkcs8-with-encryption-headers.pem").c_str(), options);
    EXPECT_EQ(asks, 0);
    EXPECT_FALSE(report.passphrase_needed);
    EXPECT_EQ(report.passphrase, PassphraseUse::not_given);
}

// The warning names the first five later key blocks and counts the rest.
TEST(ExplainGaps, LaterKeysWarningNamesFiveAndCountsTheRest)
{
    const std::string key = read_text(fixture("key-only.pem"));
    const long key_lines = static_cast<long>(std::count(key.begin(), key.end(), '\n'));
    std::string content;
    for (int copy = 0; copy < 8; ++copy)
        content += key;
    const TemporaryFile file(content + read_text(fixture("certificate-only.pem")));
    std::string named;
    for (long copy = 1; copy <= 5; ++copy)
        named += (copy > 1 ? ", " : "") + std::to_string(copy * key_lines + 1);
    const ExplainReport report = explain(file.path, test::passphrase);
    std::string warnings;
    for (const std::string& warning : report.warnings)
        warnings += warning + "\n";
    EXPECT_NE(warnings.find("later key blocks are never tried (line " + named + " and 2 more)"), std::string::npos)
        << warnings;
}

}  // namespace
}  // namespace quorvane

/*
 * Checks the explainer's warnings on files built from fixtures or made by the openssl command.
 * Each test puts its content in temporary files, runs the explainer in-process and looks at the
 * report's list of warnings, either searching the joined text for a phrase or comparing the whole
 * list.
 */
#include "explain_test_support.h"

namespace quorvane {
namespace {

TEST(ExplainWarnings, AnUnencryptedKeyThatOthersMayReadOnlyWhenTheyMay)
{
    const TemporaryFile file(read_text(fixture("rsa-plain.pem")));
    // Group read alone (0640) and read by others alone (0604) must each bring the advice; 0600,
    // open to the owner only, must not.
    for (const mode_t mode : {0600, 0640, 0604}) {
        chmod(file.path.c_str(), mode);
        const std::string warnings = joined(explain(file.path, "").warnings);
        EXPECT_EQ(warnings.find("chmod go-rwx") != std::string::npos, mode != 0600) << std::oct << mode;
    }
    chmod(file.path.c_str(), 0644);
    const std::string encrypted = joined(explain(fixture("rsa-aes-256-cbc.pem"), test::passphrase).warnings);
    EXPECT_EQ(encrypted.find("chmod"), std::string::npos);
}

// A 2048-bit key whose certificate is signed with SHA-1, made by the
// openssl command.
TEST(ExplainWarnings, SignatureWithSha1ButNoSmallKey)
{
    // Both start empty and only reserve paths: openssl overwrites them, and the destructors remove
    // them with their folders.
    const TemporaryFile key("");
    const TemporaryFile certificate("");
    const std::string command = "openssl req -x509 -sha1 -newkey rsa:2048 -nodes -subj /CN=sha1 -days 30 -keyout '" +
                                key.path + "' -out '" + certificate.path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const TemporaryFile file(read_text(key.path) + read_text(certificate.path));
    // The whole list is compared below, so the permissions must not add a chmod warning of their
    // own.
    chmod(file.path.c_str(), 0600);
    const ExplainReport report = explain(file.path, "");
    EXPECT_TRUE(report.accepted);
    EXPECT_EQ(
        report.warnings,
        std::vector<std::string>{"the certificate is signed with SHA1 (sha1WithRSAEncryption), which clients refuse"});
}

// The warning names the first five later key blocks and counts the rest.
TEST(ExplainWarnings, LaterKeysWarningNamesFiveAndCountsTheRest)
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

// The remedies that write a file with the shell's help, run as written:
// the new file is its owner's only, and a file of that name already there
// is never replaced. The files are made by the tools that make them.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "explain.h"
#include "explain_file.h"
#include "folder_test.h"
#include "passphrase_input.h"
#include "test_support.h"
#include "tool_made_files.h"

namespace quorvane {
namespace {

using test::FormsTest;
using test::write_text;

class RemedyCommands : public test::FolderTest {
  protected:
    [[nodiscard]] int shell(const std::string& commands) const
    {
        return std::system(("cd '" + folder + "' && { " + commands + "; } >/dev/null 2>&1 </dev/null").c_str());
    }
};

TEST_F(RemedyCommands, WriteANewFileOnlyItsOwnerReads)
{
    const struct {
        const char* name;
        const char* tool;
        const char* commands;  // make `file`
        const char* file;
        const char* end;  // what follows the command in the remedy
        const char* written;
    } cases[] = {
        {"utf16", "iconv", "iconv -f UTF-8 -t UTF-16 key.pem > windows.pem", "windows.pem", " (iconv",
         "windows.utf8.pem"},
        {"cr_only", "tr", "{ printf 'Bag Attributes\\n'; cat key.pem; } | tr '\\n' '\\r' > mac.pem", "mac.pem",
         " (set -C", "mac.lf.pem"},
        {"openssh", "ssh-keygen", "ssh-keygen -q -t ecdsa -N '' -f id_ecdsa", "id_ecdsa", " && ssh-keygen",
         "id_ecdsa.traditional.pem"},
    };
    ASSERT_EQ(shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (shell(std::string("command -v ") + c.tool) != 0)
            GTEST_SKIP() << c.tool << " is not installed";
        ASSERT_EQ(shell(c.commands), 0);
        const std::string previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        const ExplainReport report = explain_file(c.file, ExplainOptions{});
        std::filesystem::current_path(previous);
        const std::size_t start = report.remedy.find("(umask 077");
        const std::size_t end = report.remedy.find(c.end, start);
        ASSERT_NE(end, std::string::npos) << report.remedy;
        const std::string command = report.remedy.substr(start, end - start);

        ASSERT_EQ(shell("umask 022 && " + command), 0) << command;
        struct stat status {};
        ASSERT_EQ(stat(path(c.written).c_str(), &status), 0) << command;
        EXPECT_EQ(status.st_mode & 0777, 0600U);
        EXPECT_GT(status.st_size, 0);

        test::write_text(path(c.written), "kept\n");
        EXPECT_NE(shell("umask 022 && " + command), 0) << command;
        EXPECT_EQ(test::read_text(path(c.written)), "kept\n");
    }
}

// A PKCS#12 file's remedy: the command that converts it, run as written.
class Pkcs12Remedy : public FormsTest {
  protected:
    // `file` explained as a user in the test's folder would, with the
    // passphrase file named as it is there.
    [[nodiscard]] ExplainReport explained_from_folder(const char* file, const char* passphrase_file) const
    {
        const std::string previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        const auto given = std::make_unique<PassphraseSource>();
        ExplainReport report;
        if (!set_up_passphrase(explain_companion, passphrase_file, *given)) {
            ExplainOptions options;
            options.passphrase = given.get();
            report = explain_file(file, options);
        } else {
            ADD_FAILURE() << "cannot read " << passphrase_file;
        }
        std::filesystem::current_path(previous);
        return report;
    }
};

TEST_F(Pkcs12Remedy, PasswordlessRunsAsWritten)
{
    make_key_and_certificate();
    ASSERT_TRUE(make("openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass: -out bundle.p12"));
    write_text(path("given.pass"), "\n");
    const ExplainReport report = explained_from_folder("bundle.p12", "given.pass");
    static constexpr char before[] = "convert it: ";
    static constexpr char after[] = " (it has no password";
    const std::size_t start = report.remedy.find(before);
    const std::size_t end = report.remedy.find(after);
    ASSERT_NE(start, std::string::npos) << report.remedy;
    ASSERT_NE(end, std::string::npos) << report.remedy;
    const std::string command = report.remedy.substr(start + sizeof before - 1, end - start - (sizeof before - 1));
    EXPECT_EQ(command,
              "quorvane-convert --passphrase-file given.pass --unencrypted bundle.p12 bundle.p12.converted.pem");
    std::vector<std::string> arguments = {"--passphrase-file", path("given.pass"), "--unencrypted", path("bundle.p12"),
                                          path("bundle.p12.converted.pem")};
    const test::CommandRun run = convert(arguments);
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_EQ(run.standard_output,
              "wrote " + path("bundle.p12.converted.pem") + ": RSA 2048-bit key, unencrypted, 1 certificate\n");
    EXPECT_TRUE(check(path("bundle.p12.converted.pem")).accepted());
    // Without a password, whatever passphrase file is given.
    write_text(path("other.pass"), "another-phrase\n");
    const test::CommandRun other =
        convert({"--passphrase-file", path("other.pass"), "--unencrypted", path("bundle.p12"), path("with-other.pem")});
    ASSERT_EQ(other.status, convert_succeeded) << other.error_output;
    EXPECT_TRUE(check(path("with-other.pem")).accepted());
}

// With a password, the remedy is the command that converts it, and no more.
TEST_F(Pkcs12Remedy, WithAPasswordNamesItsPassphraseFile)
{
    make_key_and_certificate();
    ASSERT_TRUE(make("openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:server-pass -out server.p12"));
    write_text(path("pass.txt"), "server-pass\n");
    const ExplainReport report = explained_from_folder("server.p12", "pass.txt");
    EXPECT_EQ(report.remedy,
              "convert it: quorvane-convert --passphrase-file pass.txt server.p12 server.p12.converted.pem");
}

}  // namespace
}  // namespace quorvane

// The remedies that write a file with the shell's help, run as written:
// the new file is its owner's only, and a file of that name already there
// is never replaced. The files are made by the tools that make them.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "explain_file.h"
#include "folder_test.h"
#include "test_support.h"

namespace quorvane {
namespace {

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

}  // namespace
}  // namespace quorvane

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "atomic_file.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class AtomicFileRules : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "quorvane-atomic-file-rules-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    [[nodiscard]] std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            found.insert(entry.path().filename().string());
        return found;
    }

    fs::path folder;
};

// A path below a regular file is absent, as below a missing folder: the
// converter then fails to write there, naming the system's reason, rather
// than calling it something that cannot be replaced.
TEST_F(AtomicFileRules, PathKindOfWhatStandsThere)
{
    std::ofstream(folder / "file") << "x";
    const struct {
        fs::path path;
        PathKind kind;
    } cases[] = {
        {folder / "missing", PathKind::absent},
        {folder / "missing" / "out.pem", PathKind::absent},
        {folder / "file" / "out.pem", PathKind::absent},
        {"/dev/null", PathKind::character_device},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_kind(c.path.c_str()), c.kind) << c.path;
}

// renameat2() refused with EINVAL for the rest of the process, as a file
// system without RENAME_NOREPLACE refuses it.
bool without_rename_noreplace()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string contents(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Where the file system cannot rename without replacing, the commit gives
// the file a second name, which never replaces an entry, then removes the
// temporary one: the file is in place, or the entry that appeared is left
// alone, and no temporary file stays. Each case in a process of its own,
// which the filter stays with.
TEST_F(AtomicFileRules, CommitWithoutReplacingWhereRenameCannotRefuse)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child works in this folder
    const fs::path target = folder / "out.pem";
    for (const bool appears : {false, true}) {
        SCOPED_TRACE(appears ? "an entry appeared" : "nothing there");
        EXPECT_EXIT(
            {
                if (!without_rename_noreplace())
                    std::_Exit(10);
                AtomicFile file;
                if (!open_atomic_file(target.c_str(), file) || !write_and_close(file, "written\n", 8))
                    std::_Exit(11);
                if (appears)
                    std::ofstream(target) << "there before\n";
                const CommitResult result = commit_atomic_file(file, false);
                if (result.end != (appears ? CommitEnd::target_exists : CommitEnd::committed))
                    std::_Exit(12);
                if (names() != std::set<std::string>{"out.pem"})
                    std::_Exit(13);
                std::_Exit(contents(target) == (appears ? "there before\n" : "written\n") ? 0 : 14);
            },
            ::testing::ExitedWithCode(0), "");
        fs::remove(target);
    }
}

}  // namespace
}  // namespace quorvane

/*
 * Drives open_atomic_file, write_and_close and commit_atomic_file in that order on real folders,
 * then checks the folder itself: which names are left, what the target holds and which mode it
 * has. An AtomicFile that goes out of scope uncommitted must take its temporary file with it, so
 * several tests use an inner block or a loop pass to force the drop before they look. One test
 * calls path_kind alone. Where a process-wide setting is changed, it is put back, or the change is
 * confined to a child process.
 */
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "atomic_file.h"
#include "folder_test.h"
#include "test_support.h"

namespace quorvane {
namespace {

// The target is just a path at first: no file stands there until a test makes or commits one.
class AtomicFileTest : public test::FolderTest {
  protected:
    void SetUp() override
    {
        FolderTest::SetUp();
        target = path("out.pem");
    }

    [[nodiscard]] std::vector<std::string> entries() const { return test::folder_entries(folder); }

    [[nodiscard]] std::string contents() const { return test::read_text(target); }

    std::string target;
};

// What another program might put at the target between the write and the commit.
enum class Appears { nothing, file, dangling_link, directory, fifo };

// One row of the commit table. `found` is compared just for refused commits, so in the committed
// rows its value has no effect.
struct Commit {
    const char* name;
    bool replace;
    Appears appears;  // made at the target after the temporary file was written
    CommitEnd end;
    PathKind found;
};

// GoogleTest prints a parameter with this when a case fails; without it the struct would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const Commit& commit) { return out << commit.name; }

class AtomicFileCommit : public AtomicFileTest, public ::testing::WithParamInterface<Commit> {};

TEST_P(AtomicFileCommit, PutsTheFileInPlaceOnlyWhereItMayAndLeavesNoTemporaryFile)
{
    const Commit& commit = GetParam();
    AtomicFile file;
    ASSERT_TRUE(open_atomic_file(target.c_str(), file)) << std::strerror(errno);
    ASSERT_TRUE(write_and_close(file, "written\n", 8)) << std::strerror(errno);
    // The entry is made after the open and the write, so that an answer found at opening time is
    // already stale and the commit itself has to notice it.
    switch (commit.appears) {
    case Appears::nothing:
        break;
    case Appears::file:
        // The unnamed stream is destroyed at the end of the statement, so the text is on disk
        // before the commit runs.
        std::ofstream(target) << "there before\n";
        break;
    case Appears::dangling_link:
        // The link leads nowhere, so a check that follows links would take the target for absent.
        ASSERT_EQ(symlink("nowhere", target.c_str()), 0);
        break;
    case Appears::directory:
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        break;
    case Appears::fifo:
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        break;
    }
    const CommitResult result = commit_atomic_file(file, commit.replace);
    EXPECT_EQ(result.end, commit.end);
    // `file` is still alive here, so its destructor cannot have tidied up: the commit must have
    // removed the temporary name itself, on refusal too.
    EXPECT_EQ(entries(), std::vector<std::string>{"out.pem"});
    if (commit.end != CommitEnd::committed) {
        EXPECT_EQ(result.found, commit.found);
        return;
    }
    EXPECT_EQ(contents(), "written\n");
    struct stat status {};
    // lstat does not follow links: a link left at the target would show as S_IFLNK. The whole mode
    // is compared, so the type and each permission bit must match.
    ASSERT_EQ(lstat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, S_IFREG | 0600u);
}

// The same entry can end both ways: a dangling link gives target_exists with replace false, but is
// itself replaced with replace true. Directories and fifos are refused even when replacing. The
// names become test name suffixes, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Targets, AtomicFileCommit,
    ::testing::Values(
        Commit{"absent", false, Appears::nothing, CommitEnd::committed, PathKind::absent},
        Commit{"absent_replacing", true, Appears::nothing, CommitEnd::committed, PathKind::absent},
        Commit{"file_appeared", false, Appears::file, CommitEnd::target_exists, PathKind::regular_file},
        Commit{"dangling_link_appeared", false, Appears::dangling_link, CommitEnd::target_exists,
               PathKind::symbolic_link},
        Commit{"file_replaced", true, Appears::file, CommitEnd::committed, PathKind::absent},
        Commit{"link_replaced_itself", true, Appears::dangling_link, CommitEnd::committed, PathKind::absent},
        Commit{"directory_refused", true, Appears::directory, CommitEnd::target_not_replaceable, PathKind::directory},
        Commit{"fifo_refused", true, Appears::fifo, CommitEnd::target_not_replaceable, PathKind::fifo}),
    [](const ::testing::TestParamInfo<Commit>& info) { return std::string(info.param.name); });

// The mode given at creation is not enough to pass: under umask 0777, 0600 & ~0777 leaves 0.
TEST_F(AtomicFileTest, TemporaryFileIsTheOwnersAloneWhateverTheUmask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        const mode_t previous = umask(mask);
        AtomicFile file;
        const bool opened = open_atomic_file(target.c_str(), file);
        // Put back before the assertion, which returns from the test on failure and would leave
        // the mask to later tests.
        umask(previous);
        ASSERT_TRUE(opened) << std::strerror(errno);
        struct stat status {};
        ASSERT_EQ(lstat(file.temporary.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << "umask " << mask;
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicFileTest, OneAtATimeAndEachRemovedWhenDropped)
{
    {
        AtomicFile first;
        ASSERT_TRUE(open_atomic_file(target.c_str(), first));
        AtomicFile second;
        // Another target name is refused as well, so the limit is not per target.
        EXPECT_FALSE(open_atomic_file((folder + "/other.pem").c_str(), second));
        EXPECT_EQ(errno, EBUSY);
        // One entry means that the refused open left no temporary file of its own.
        EXPECT_EQ(entries().size(), 1u);
    }
    EXPECT_TRUE(entries().empty());
    AtomicFile again;
    EXPECT_TRUE(open_atomic_file(target.c_str(), again));
}

// A deployment's "current -> releases/N" flip while the file is written: the
// temporary file is read back, committed or removed in the folder the run
// began with, and none stays in either folder.
TEST_F(AtomicFileTest, FolderLinkSwitchedMidRunKeepsToTheFolderOpened)
{
    const std::string first = folder + "/first";
    const std::string second = folder + "/second";
    const std::string current = folder + "/current";
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "discarded");
        ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
        ASSERT_EQ(symlink("first", current.c_str()), 0);
        {
            AtomicFile file;
            ASSERT_TRUE(open_atomic_file((current + "/out.pem").c_str(), file)) << std::strerror(errno);
            ASSERT_EQ(symlink("second", (folder + "/flip").c_str()), 0);
            // symlink() cannot overwrite an existing name, so the new link is made aside and
            // renamed over `current`, which then leads to `second` in one step.
            ASSERT_EQ(std::rename((folder + "/flip").c_str(), current.c_str()), 0);
            ASSERT_TRUE(write_and_close(file, "written\n", 8)) << std::strerror(errno);
            // `current` now leads to `second`, so this read succeeds just when the temporary path
            // does not depend on the link.
            EXPECT_EQ(test::read_text(file.temporary), "written\n");
            if (commit) {
                EXPECT_EQ(commit_atomic_file(file, false).end, CommitEnd::committed) << std::strerror(errno);
            }
        }
        EXPECT_EQ(test::folder_entries(first),
                  commit ? std::vector<std::string>{"out.pem"} : std::vector<std::string>{});
        EXPECT_EQ(test::folder_entries(second), std::vector<std::string>{});
        // The result is ignored because the discarded pass leaves no file to remove. Both folders
        // must be empty for rmdir, and gone for the next pass's mkdir.
        static_cast<void>(std::remove((first + "/out.pem").c_str()));
        ASSERT_EQ(rmdir(first.c_str()), 0);
        ASSERT_EQ(rmdir(second.c_str()), 0);
        ASSERT_EQ(unlink(current.c_str()), 0);
    }
}

// The signals the caller had blocked stay blocked, those it had not are
// not, whether the file is committed or dropped.
TEST_F(AtomicFileTest, CallersSignalMaskIsPutBack)
{
    sigset_t caller;
    sigemptyset(&caller);
    sigaddset(&caller, SIGTERM);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &caller, &before), 0);
    for (const bool commit : {true, false}) {
        {
            AtomicFile file;
            ASSERT_TRUE(open_atomic_file(target.c_str(), file)) << std::strerror(errno);
            ASSERT_TRUE(write_and_close(file, "written\n", 8)) << std::strerror(errno);
            if (commit) {
                EXPECT_EQ(commit_atomic_file(file, true).end, CommitEnd::committed);
            }
        }
        sigset_t now;
        // With a null set the call changes nothing and just reads the current mask.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        EXPECT_EQ(sigismember(&now, SIGTERM), 1) << (commit ? "committed" : "dropped");
        // Compared with the mask saved at the start, not with 0, since the test runner may itself
        // have been started with SIGINT blocked.
        EXPECT_EQ(sigismember(&now, SIGINT), sigismember(&before, SIGINT));
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

namespace fs = std::filesystem;

class AtomicFileRules : public test::FolderTest {
  protected:
    [[nodiscard]] fs::path place() const { return folder; }

    // A set, because directory iteration has no specified order.
    [[nodiscard]] std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            found.insert(entry.path().filename().string());
        return found;
    }
};

// A path below a regular file is absent, as below a missing folder: the
// converter then fails to write there, naming the system's reason, rather
// than calling it something that cannot be replaced.
TEST_F(AtomicFileRules, PathKindOfWhatStandsThere)
{
    // The lookup below `file` fails with ENOTDIR and the one below `missing` with ENOENT; both
    // must come out as absent.
    std::ofstream(place() / "file") << "x";
    const struct {
        fs::path path;
        PathKind kind;
    } cases[] = {
        {place() / "missing", PathKind::absent},
        {place() / "missing" / "out.pem", PathKind::absent},
        {place() / "file" / "out.pem", PathKind::absent},
        {"/dev/null", PathKind::character_device},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_kind(c.path.c_str()), c.kind) << c.path;
}

// renameat2() refused with EINVAL for the rest of the process, as a file
// system without RENAME_NOREPLACE refuses it.
bool without_rename_noreplace()
{
    // Loads the system call number and compares it with renameat2: a match jumps 0 instructions,
    // to the EINVAL return, and anything else jumps 1, to the allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS has to come first, as the kernel refuses a filter from an unprivileged
    // process without it. An installed filter cannot be taken off again.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A missing file reads as empty text, which matches neither of the texts expected below.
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
    // The fast style forks at the statement, so the child shares `folder` and `target`; the
    // threadsafe style would run the test afresh, SetUp included.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child works in this folder
    const fs::path target = place() / "out.pem";
    for (const bool appears : {false, true}) {
        SCOPED_TRACE(appears ? "an entry appeared" : "nothing there");
        // A failed assertion in the child would not reach the parent, so each step has its own
        // exit status: 10 the filter, 11 the open or write, 12 the commit's result, 13 the names
        // left, 14 the contents. _Exit runs no destructors, and the names are read while `file` is
        // alive, so the commit alone accounts for the cleanup.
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
        // The child's files are in the shared folder, so the target is cleared for the next pass.
        fs::remove(target);
    }
}

}  // namespace
}  // namespace quorvane

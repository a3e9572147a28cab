#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file_platform.h"
#include "path_parts.h"
#include "pending_file.h"

namespace quorvane {
namespace {

// The folder is opened only to work in it, which needs search permission
// alone: a folder that may be written but not listed (a drop folder, mode
// 0733) takes the file as cp puts it there.
#if defined(O_PATH)
constexpr int folder_access = O_PATH;
#elif defined(O_SEARCH)
constexpr int folder_access = O_SEARCH;
#else
constexpr int folder_access = O_RDONLY;
#endif

// What stands at `name` in `folder` (a symbolic link is not followed).
PathKind kind_at(int folder, const char* name)
{
    struct stat status = {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::absent : PathKind::other;
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return PathKind::regular_file;
    case S_IFLNK:
        return PathKind::symbolic_link;
    case S_IFDIR:
        return PathKind::directory;
    case S_IFCHR:
        return PathKind::character_device;
    case S_IFBLK:
        return PathKind::block_device;
    case S_IFIFO:
        return PathKind::fifo;
    case S_IFSOCK:
        return PathKind::socket;
    default:
        return PathKind::other;
    }
}

// Six letters and digits from the system's random numbers.
std::string random_suffix()
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Uniqueness, not secrecy, is what the name needs: the file is made
        // with O_EXCL, and a name taken is tried again.
        std::random_device device;
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    std::string suffix;
    for (const unsigned char byte : bytes)
        suffix += letters[byte % (sizeof letters - 1)];
    return suffix;
}

}  // namespace

// The temporary file is made in the target's folder, opened once: the
// file, its check, its rename and its removal all go through that one
// descriptor. The check reads it by a path through the descriptor where
// /proc shows one.
bool create_temporary(AtomicFile& file)
{
    file.name = name_of(file.target);
    if (file.name.empty()) {
        errno = EISDIR;
        return false;
    }
    const std::string folder = folder_of(file.target);
    file.folder = open(folder.c_str(), folder_access | O_DIRECTORY | O_CLOEXEC);
    if (file.folder < 0)
        return false;
    std::string name;
    int descriptor = -1;
    // A taken name is tried again with another: O_EXCL never opens one that exists.
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
        name = temporary_prefix + random_suffix();
        descriptor = openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno != EEXIST)
            return false;
    }
    if (descriptor < 0)
        return false;
    std::memcpy(pending_name, name.c_str(), name.size() + 1);
    pending_folder = file.folder;
    pending_present = 1;
    file.descriptor = descriptor;
    const std::string through_descriptor = "/proc/self/fd/" + std::to_string(file.folder);
    struct stat status = {};
    file.temporary = (stat(through_descriptor.c_str(), &status) == 0 ? through_descriptor + "/" : folder) + name;
    // 0600 less the umask: exactly 0600, so that the check can open it
    // again by name.
    return fchmod(descriptor, S_IRUSR | S_IWUSR) == 0;
}

bool write_all(AtomicFile& file, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t chunk = write(file.descriptor, data, length);
        if (chunk < 0 && errno == EINTR)
            continue;
        if (chunk <= 0) {
            if (chunk == 0)
                errno = EIO;
            return false;
        }
        data += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
    return fsync(file.descriptor) == 0;
}

bool close_temporary(AtomicFile& file)
{
    const bool closed = file.descriptor < 0 || close(file.descriptor) == 0;
    file.descriptor = -1;
    return closed;
}

// What stands at the target, in the folder the run began with.
PathKind target_kind(const AtomicFile& file) { return kind_at(file.folder, file.name.c_str()); }

void close_folder(AtomicFile& file)
{
    if (file.folder >= 0)
        static_cast<void>(close(file.folder));
    file.folder = -1;
}

// Without `replace`: a rename that refuses an existing target where the
// file system has one, else a second name, which linkat() never gives over
// an existing entry, then the temporary name removed.
bool move_into_place(const AtomicFile& file, bool replace)
{
    const char* target = file.name.c_str();
    if (replace)
        return renameat(file.folder, pending_name, file.folder, target) == 0;
#ifdef RENAME_NOREPLACE
    if (renameat2(file.folder, pending_name, file.folder, target, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    if (linkat(file.folder, pending_name, file.folder, target, 0) != 0)
        return false;
    static_cast<void>(unlinkat(file.folder, pending_name, 0));
    return true;
}

PathKind path_kind(const char* path) { return kind_at(AT_FDCWD, path); }

}  // namespace quorvane

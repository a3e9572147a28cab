#ifdef _WIN32
#define _CRT_RAND_S  // rand_s: the system's random numbers, for the temporary file's name
#endif
#include "atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#endif

namespace quorvane {
namespace {

constexpr char temporary_prefix[] = ".quorvane-convert-";

// The folder part of `path`, with its separator: "./" when it has none.
std::string folder_of(const std::string& path)
{
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The pending temporary file, where a signal handler can read it: set
// before `pending`, cleared after it. On Windows its path; elsewhere its
// name in the folder opened once (a folder named through a symbolic link
// stays the one the run began with, wherever the link points meanwhile).
#ifdef _WIN32
wchar_t pending_path[32768];
#else
char pending_name[256];
int pending_folder = -1;
#endif
volatile std::sig_atomic_t pending = 0;

#ifdef _WIN32

// The signals the C run time raises that end the process.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGBREAK, SIGABRT};
void (*previous_handlers[std::size(ending_signals)])(int) = {};

extern "C" void remove_pending_then_end(int number)
{
    if (pending != 0)
        static_cast<void>(DeleteFileW(pending_path));
    static_cast<void>(std::signal(number, SIG_DFL));
    static_cast<void>(std::raise(number));
}

void cover_signals()
{
    for (std::size_t index = 0; index < std::size(ending_signals); ++index)
        previous_handlers[index] = std::signal(ending_signals[index], remove_pending_then_end);
}

void uncover_signals()
{
    for (std::size_t index = 0; index < std::size(ending_signals); ++index)
        static_cast<void>(std::signal(ending_signals[index], previous_handlers[index]));
}

// A console interrupt runs its handler on a thread of its own: there is no
// holding it, and the handler's removal of a file already renamed fails.
void hold_signals() {}
void release_signals() {}

#else

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGXFSZ, which is ignored instead.
// The real-time signals, which end it too, are added at run time.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// What each signal did before; only those left at their default action are
// covered, so that one the caller ignores (SIGPIPE, or SIGHUP under nohup)
// stays ignored.
struct sigaction previous_actions[NSIG];
bool covered[NSIG];
sigset_t covered_set;
sigset_t mask_before_hold;

extern "C" void remove_pending_then_end(int number)
{
    if (pending != 0)
        static_cast<void>(unlinkat(pending_folder, pending_name, 0));
    // SA_RESETHAND has put back the default action; the signal, held while
    // the handler runs, is delivered again as it returns, and ends the
    // process as it would have.
    static_cast<void>(std::raise(number));
}

void cover(int number, const struct sigaction& action)
{
    struct sigaction current = {};
    covered[number] = sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
                      current.sa_handler == SIG_DFL && sigaction(number, &action, &previous_actions[number]) == 0;
}

template <typename Each>
void for_each_ending_signal(Each each)
{
    for (int number : ending_signals)
        each(number);
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        each(number);
#endif
}

void cover_signals()
{
    sigemptyset(&covered_set);
    for_each_ending_signal([](int number) { sigaddset(&covered_set, number); });
    struct sigaction handler = {};
    handler.sa_handler = remove_pending_then_end;
    handler.sa_mask = covered_set;
    handler.sa_flags = SA_RESETHAND;
    for_each_ending_signal([&](int number) { cover(number, handler); });
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    cover(SIGXFSZ, ignore);
}

void uncover_signals()
{
    for (int number = 1; number < NSIG; ++number) {
        if (covered[number])
            static_cast<void>(sigaction(number, &previous_actions[number], nullptr));
        covered[number] = false;
    }
}

// Held while the temporary file is made and while it is renamed, so that the
// handler never sees a half-set name nor removes a name already given away;
// then the mask is the caller's again, with what the caller had blocked
// still blocked.
void hold_signals() { static_cast<void>(sigprocmask(SIG_BLOCK, &covered_set, &mask_before_hold)); }
void release_signals() { static_cast<void>(sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr)); }

#endif

#ifdef _WIN32

std::wstring wide(const std::string& path)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring result(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
    if (length > 0)
        static_cast<void>(MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, result.data(), length));
    result.resize(result.size() - 1);
    return result;
}

void set_errno_from_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    default:
        errno = EIO;
        break;
    }
}

// A security descriptor that lets the current user, and no one else, at
// the file: its one entry names the user's SID, and nothing is inherited
// from the folder. Freed with LocalFree.
PSECURITY_DESCRIPTOR owner_only_descriptor()
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return nullptr;
    DWORD size = 0;
    static_cast<void>(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    std::string buffer(size, '\0');
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    const bool named = size > 0 && GetTokenInformation(token, TokenUser, user, size, &size) != 0 &&
                       ConvertSidToStringSidW(user->User.Sid, &sid) != 0;
    static_cast<void>(CloseHandle(token));
    if (!named)
        return nullptr;
    const std::wstring text = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
    static_cast<void>(LocalFree(sid));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr) == 0)
        return nullptr;
    return descriptor;
}

// Six letters and digits from the system's random numbers.
std::string random_suffix()
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix;
    for (int index = 0; index < 6; ++index) {
        unsigned int number = 0;
        if (rand_s(&number) != 0)
            number = GetTickCount() + static_cast<unsigned>(index) * 7919U;
        suffix += letters[number % (sizeof letters - 1)];
    }
    return suffix;
}

bool create_temporary(AtomicFile& file)
{
    PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor();
    if (descriptor == nullptr) {
        set_errno_from_last_error();
        return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const std::string folder = folder_of(file.target);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A taken name is tried again with another: CREATE_NEW never opens one that exists.
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        file.temporary = folder + temporary_prefix + random_suffix();
        const std::wstring name = wide(file.temporary);
        if (name.size() >= std::size(pending_path)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::copy(name.c_str(), name.c_str() + name.size() + 1, pending_path);
            pending = 1;
        } else if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE)
        set_errno_from_last_error();
    static_cast<void>(LocalFree(descriptor));
    file.handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    return file.handle != nullptr;
}

bool write_all(AtomicFile& file, const char* data, std::size_t length)
{
    while (length > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(length, DWORD{1} << 30));
        if (WriteFile(file.handle, data, chunk, &written, nullptr) == 0 || written == 0)
            return false;
        data += written;
        length -= written;
    }
    return FlushFileBuffers(file.handle) != 0;
}

bool close_temporary(AtomicFile& file)
{
    const bool closed = file.handle == nullptr || CloseHandle(file.handle) != 0;
    file.handle = nullptr;
    return closed;
}

bool remove_pending_file() { return DeleteFileW(pending_path) != 0; }

PathKind target_kind(const AtomicFile& file) { return path_kind(file.target.c_str()); }

void close_folder(AtomicFile& /*file*/) {}

bool move_into_place(const AtomicFile& file, bool replace)
{
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(pending_path, wide(file.target).c_str(), flags) != 0)
        return true;
    set_errno_from_last_error();
    return false;
}

#else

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

// The target's name in its folder: what follows the last '/'.
std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    file.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    pending = 1;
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

bool remove_pending_file() { return unlinkat(pending_folder, pending_name, 0) == 0; }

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

#endif

// Removes the temporary file and lets signals be.
void remove_pending()
{
    if (pending != 0)
        static_cast<void>(remove_pending_file());
    pending = 0;
}

}  // namespace

PathKind path_kind(const char* path)
{
#ifdef _WIN32
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::absent : PathKind::other;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return PathKind::directory;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return PathKind::symbolic_link;
    // Device names (NUL, CON, COM1, ...) show only in the type of what opens.
    HANDLE handle = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return PathKind::other;
    const DWORD type = GetFileType(handle);
    static_cast<void>(CloseHandle(handle));
    switch (type) {
    case FILE_TYPE_DISK:
        return PathKind::regular_file;
    case FILE_TYPE_CHAR:
        return PathKind::character_device;
    case FILE_TYPE_PIPE:
        return PathKind::fifo;
    default:
        return PathKind::other;
    }
#else
    return kind_at(AT_FDCWD, path);
#endif
}

bool replaceable(PathKind kind) { return kind == PathKind::regular_file || kind == PathKind::symbolic_link; }

const char* kind_name(PathKind kind)
{
    switch (kind) {
    case PathKind::absent:
        return "nothing";
    case PathKind::regular_file:
        return "a file";
    case PathKind::symbolic_link:
        return "a symbolic link";
    case PathKind::directory:
        return "a directory";
    case PathKind::character_device:
        return "a character device";
    case PathKind::block_device:
        return "a block device";
    case PathKind::fifo:
        return "a FIFO";
    case PathKind::socket:
        return "a socket";
    case PathKind::other:
        break;
    }
    return "neither a file nor a symbolic link";
}

AtomicFile::~AtomicFile() { discard_atomic_file(*this); }

bool open_atomic_file(const char* target, AtomicFile& file)
{
    if (pending != 0) {
        errno = EBUSY;
        return false;
    }
    file.target = target;
    file.active = true;
    cover_signals();
    hold_signals();
    const bool created = create_temporary(file);
    const int saved = errno;
    release_signals();
    if (!created) {
        discard_atomic_file(file);
        errno = saved;
    }
    return created;
}

bool write_and_close(AtomicFile& file, const void* data, std::size_t length)
{
    bool written = write_all(file, static_cast<const char*>(data), length);
    const int saved = errno;
    written = close_temporary(file) && written;
    if (!written && saved != 0)
        errno = saved;
    return written;
}

CommitResult commit_atomic_file(AtomicFile& file, bool replace)
{
    CommitResult result;
    if (!close_temporary(file)) {
        const int saved = errno;
        discard_atomic_file(file);
        errno = saved;
        return result;
    }
    hold_signals();
    const PathKind before = replace ? target_kind(file) : PathKind::absent;
    if (replace && before != PathKind::absent && !replaceable(before)) {
        result = {CommitEnd::target_not_replaceable, before};
    } else if (move_into_place(file, replace)) {
        pending = 0;
        result.end = CommitEnd::committed;
    } else if (!replace && errno == EEXIST) {
        result = {CommitEnd::target_exists, target_kind(file)};
    }
    const int saved = errno;
    remove_pending();
    release_signals();
    uncover_signals();
    file.active = false;
#ifndef _WIN32
    // The new name lasts only once the folder is on disc.
    if (result.end == CommitEnd::committed)
        static_cast<void>(fsync(file.folder));
#endif
    close_folder(file);
    errno = saved;
    return result;
}

void discard_atomic_file(AtomicFile& file) noexcept
{
    static_cast<void>(close_temporary(file));
    if (!file.active)
        return;
    hold_signals();
    remove_pending();
    release_signals();
    uncover_signals();
    close_folder(file);
    file.active = false;
}

}  // namespace quorvane

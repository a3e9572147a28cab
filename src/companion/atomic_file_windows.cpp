/*
 * Puts new content under a target's name on Windows by way of a temporary file. The steps build on
 * one another in the order create_temporary, write_all, close_temporary, move_into_place: the
 * first leaves the open handle in the AtomicFile and the wide name in the shared pending_path,
 * which the last reads back. When one of them returns false, errno has been set from the Windows
 * error. path_kind, apart from these, classifies what already stands at a path.
 */
#define _CRT_RAND_S  // rand_s: the system's random numbers, for the temporary file's name
#include <windows.h>

#include <sddl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "atomic_file_platform.h"
#include "path_parts.h"
#include "pending_file.h"

namespace quorvane {
namespace {

std::wstring wide(const std::string& path)
{
    // A length of -1 makes the count include the terminating null: "abc" gives 4, and the resize
    // below cuts the result back to 3. A failed conversion gives 0 and ends as an empty string.
    const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring result(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
    if (length > 0)
        static_cast<void>(MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, result.data(), length));
    result.resize(result.size() - 1);
    return result;
}

// Call it straight after the failure, since a later Windows call may replace the last error. Codes
// not listed become EIO.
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
    // This call has no buffer and is meant to fail; it only reports the size needed.
    static_cast<void>(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    std::string buffer(size, '\0');
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    // The SID lies inside buffer, so buffer must live until the SID has been turned into text.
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
        // sizeof counts the terminating null, so the divisor is 62: the number 64 picks index 2,
        // 'c'.
        suffix += letters[number % (sizeof letters - 1)];
    }
    return suffix;
}

}  // namespace

bool create_temporary(AtomicFile& file)
{
    PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor();
    if (descriptor == nullptr) {
        set_errno_from_last_error();
        return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const std::string folder = folder_prefix(file.target);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A taken name is tried again with another: CREATE_NEW never opens one that exists.
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        file.temporary = folder + temporary_prefix + random_suffix();
        const std::wstring name = wide(file.temporary);
        // size() leaves out the terminating null, so an equal size is already too long for
        // pending_path. The error set here reaches the caller as ENAMETOOLONG.
        if (name.size() >= std::size(pending_path)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::copy(name.c_str(), name.c_str() + name.size() + 1, pending_path);
            // Set only after pending_path holds the whole name with its null.
            pending_present = 1;
        } else if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    // The error is read before LocalFree, which could change it.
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
        // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three writes.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(length, DWORD{1} << 30));
        // A write of zero bytes counts as failure, as the loop would otherwise never end.
        if (WriteFile(file.handle, data, chunk, &written, nullptr) == 0 || written == 0) {
            set_errno_from_last_error();
            return false;
        }
        data += written;
        length -= written;
    }
    // Flushed before the file takes the target's name, so that the name does not come to stand for
    // data still in the cache.
    if (FlushFileBuffers(file.handle) == 0) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

// A null handle counts as closed, and the handle is nulled even on failure, so a second call does
// nothing and returns true.
bool close_temporary(AtomicFile& file)
{
    const bool closed = file.handle == nullptr || CloseHandle(file.handle) != 0;
    if (!closed)
        set_errno_from_last_error();
    file.handle = nullptr;
    return closed;
}

PathKind target_kind(const AtomicFile& file) { return path_kind(file.target.c_str()); }

void close_folder(AtomicFile& /*file*/) {}

// The temporary must be closed first: it was opened with no sharing, and the move would fail with
// a sharing violation. Without replace, an existing target fails the move.
bool move_into_place(const AtomicFile& file, bool replace)
{
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(pending_path, wide(file.target).c_str(), flags) != 0)
        return true;
    set_errno_from_last_error();
    return false;
}

PathKind path_kind(const char* path)
{
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // Absent is said only when the system reports nothing there; another error, such as denied
        // access, gives other.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::absent : PathKind::other;
    }
    // Tested before the reparse point, so a link to a directory made as a directory link counts as
    // a directory.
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
}

}  // namespace quorvane

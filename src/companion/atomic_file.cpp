#include "atomic_file.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "atomic_file_platform.h"
#include "pending_file.h"

namespace quorvane {
namespace {

// The covered signals held for a scope, released however it ends: a
// failed allocation in between must not leave them blocked.
struct SignalsHeld {
    SignalsHeld() { hold_signals(); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { release_signals(); }
};

// Removes the temporary file and lets signals be.
void remove_pending()
{
    if (pending_present != 0)
        remove_pending_file();
    pending_present = 0;
}

}  // namespace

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
    // Refused before `file` is touched: an inactive one stays inactive, so its destructor leaves
    // the other's pending file alone.
    if (pending_present != 0) {
        errno = EBUSY;
        return false;
    }
    file.target = target;
    // Set before anything can fail, so that discard_atomic_file also undoes the signal cover when
    // no file was made.
    file.active = true;
    cover_signals();
    bool created = false;
    int saved = 0;
    {
        const SignalsHeld held;
        created = create_temporary(file);
        saved = errno;
    }
    if (!created) {
        discard_atomic_file(file);
        errno = saved;
    }
    return created;
}

bool write_and_close(AtomicFile& file, const void* data, std::size_t length)
{
    const bool written = write_all(file, static_cast<const char*>(data), length);
    const int saved = errno;
    // Closed even after a failed write, so the descriptor or handle never outlives this call.
    const bool closed = close_temporary(file);
    // The write's error, when it failed, is the one to tell.
    if (!written)
        errno = saved;
    return written && closed;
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
    int saved = 0;
    {
        const SignalsHeld held;
        const PathKind before = replace ? target_kind(file) : PathKind::absent;
        if (replace && before != PathKind::absent && !replaceable(before)) {
            result = {CommitEnd::target_not_replaceable, before};
        } else if (move_into_place(file, replace)) {
            pending_present = 0;
            result.end = CommitEnd::committed;
        } else if (!replace && errno == EEXIST) {
            result = {CommitEnd::target_exists, target_kind(file)};
        }
        saved = errno;
        remove_pending();
    }
    uncover_signals();
    file.active = false;
#ifndef _WIN32
    // The new name lasts only once the folder is on disc. The folder is
    // held without read access, so it is flushed through a descriptor of
    // its own, where this user may read it.
    if (result.end == CommitEnd::committed) {
        const int readable = openat(file.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable >= 0) {
            static_cast<void>(fsync(readable));
            static_cast<void>(close(readable));
        }
    }
#endif
    close_folder(file);
    errno = saved;
    return result;
}

// Harmless to repeat: after a commit or an earlier discard, `active` is false and it returns
// early. The folder closes last, since removal may go through it.
void discard_atomic_file(AtomicFile& file) noexcept
{
    static_cast<void>(close_temporary(file));
    if (!file.active)
        return;
    {
        const SignalsHeld held;
        remove_pending();
    }
    uncover_signals();
    close_folder(file);
    file.active = false;
}

}  // namespace quorvane

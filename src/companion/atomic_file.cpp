#include "atomic_file.h"

#include <cerrno>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "atomic_file_platform.h"
#include "pending_file.h"

namespace quorvane {
namespace {

// Removes the temporary file and lets signals be.
void remove_pending()
{
    if (pending_present != 0)
        static_cast<void>(remove_pending_file());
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
    if (pending_present != 0) {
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
        pending_present = 0;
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

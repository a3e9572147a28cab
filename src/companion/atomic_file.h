// A file that appears whole or not at all. Its bytes go to a temporary file
// in the target's folder, created exclusively and open to its owner only;
// once written and flushed, commit_atomic_file gives it the target's name.
// The folder is opened once, when the temporary file is made, and every
// later step works in it: a folder named through a symbolic link that is
// switched meanwhile still gets the file, and keeps no temporary one.
// Until then the temporary file is removed when the AtomicFile goes away,
// and also when a signal ends the process: while it exists, every signal
// whose default action ends the process first removes it, then ends the
// process as that signal would have. SIGXFSZ is ignored meanwhile, so that
// a write past the file size limit fails (EFBIG) and is cleaned up as any
// other failed write. One AtomicFile at a time per process.
#pragma once

#include <cstddef>
#include <string>

namespace quorvane {

// What stands at a path, as far as replacing it goes.
enum class PathKind {
    absent,
    regular_file,
    symbolic_link,
    directory,
    character_device,
    block_device,
    fifo,
    socket,
    other,
};

// The kind of `path` itself (a symbolic link is not followed).
PathKind path_kind(const char* path);

// Whether a forced replacement may take the place of a `kind`: a regular
// file or a symbolic link (the link itself, never what it points to).
bool replaceable(PathKind kind);

// "directory", "character device", ...: for messages.
const char* kind_name(PathKind kind);

struct AtomicFile {
    std::string target;
    std::string temporary;  // a path to the temporary file, through the folder opened, to read it back
    bool active = false;    // the temporary file exists, and its clean-up is this one's
#ifdef _WIN32
    void* handle = nullptr;  // a HANDLE; null once closed
#else
    std::string name;  // the target's name in its folder
    int folder = -1;   // the target's folder, opened once
    int descriptor = -1;
#endif

    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();
};

// Creates the temporary file beside `target`. False with errno set (EBUSY
// when another AtomicFile is pending).
bool open_atomic_file(const char* target, AtomicFile& file);

// Writes all of `data`, flushes it to disc and closes the temporary file,
// which can then be read by its path. False with errno set.
bool write_and_close(AtomicFile& file, const void* data, std::size_t length);

enum class CommitEnd {
    committed,
    target_exists,           // without replacing: something is at the target by now
    target_not_replaceable,  // replacing: the target is neither a file nor a link
    failed,                  // errno tells why
};

struct CommitResult {
    CommitEnd end = CommitEnd::failed;
    PathKind found = PathKind::absent;  // what stood at the target, for the two refusals
};

// Gives the closed temporary file the target's name. Without `replace`, an
// entry at the target, whenever it appeared, is never replaced. With it, a
// regular file or a symbolic link is, anything else refused. Anything but
// `committed` removes the temporary file.
CommitResult commit_atomic_file(AtomicFile& file, bool replace);

// Removes the temporary file, if it is still there.
void discard_atomic_file(AtomicFile& file) noexcept;

}  // namespace quorvane

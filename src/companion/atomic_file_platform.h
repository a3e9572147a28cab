// The steps of an AtomicFile that differ by platform, one file each:
// atomic_file_posix.cpp and atomic_file_windows.cpp. Each keeps the pending
// file's record (pending_file.h) as it makes, renames and removes it.
#pragma once

#include <cstddef>

#include "atomic_file.h"

namespace quorvane {

inline constexpr char temporary_prefix[] = ".quorvane-convert-";

// Makes the temporary file beside the target and records it as pending.
// False with errno set.
bool create_temporary(AtomicFile& file);

bool write_all(AtomicFile& file, const char* data, std::size_t length);

// Closes the temporary file, if it is open. False with errno set.
bool close_temporary(AtomicFile& file);

// What stands at the target, in the folder the run began with.
PathKind target_kind(const AtomicFile& file);

void close_folder(AtomicFile& file);

// Gives the pending file the target's name; without `replace`, never over
// an existing entry. False with errno set.
bool move_into_place(const AtomicFile& file, bool replace);

}  // namespace quorvane

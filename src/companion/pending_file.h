// The temporary file an AtomicFile has pending, where a signal handler can
// read it, and the signal cover that removes it when a signal ends the
// process (atomic_file.h says which signals, and how). The record is set
// before pending_present and cleared after it, with the signals held.
#pragma once

#include <csignal>

namespace quorvane {

// On Windows the temporary file's path; elsewhere its name in the folder
// opened once (a folder named through a symbolic link stays the one the
// run began with, wherever the link points meanwhile).
#ifdef _WIN32
extern wchar_t pending_path[32768];
#else
extern char pending_name[256];
extern int pending_folder;
#endif
extern volatile std::sig_atomic_t pending_present;

// Removes the pending file by its record; from a signal handler too.
void remove_pending_file();

// Covers every signal that ends the process, while a file is pending.
void cover_signals();
// Puts back what the covered signals did before.
void uncover_signals();

// Held while the temporary file is made and while it is renamed, so that the
// handler never sees a half-set name nor removes a name already given away;
// then the mask is the caller's again, with what the caller had blocked
// still blocked.
void hold_signals();
void release_signals();

}  // namespace quorvane

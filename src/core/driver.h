// The command-line check: arguments, banner, the two reads, the messages,
// the pause after a failure and the exit status.
#pragma once

namespace quorvane {

inline constexpr unsigned failure_wait_milliseconds = 5000;

using WaitFunction = void (*)(unsigned milliseconds);

// Blocks the calling thread for `milliseconds`.
void sleep_milliseconds(unsigned milliseconds);

// Runs one check and returns the exit status, 0 or 1. `wait` serves the
// pause after a failure; it is always the last thing done. The passphrase
// argument is blanked in `argv` once copied, so that the process listing
// does not show it.
int run_check(int argc, char** argv, WaitFunction wait);

}  // namespace quorvane

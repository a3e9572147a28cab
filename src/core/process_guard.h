// Process-wide precautions taken before any secret is read.
#pragma once

namespace quorvane {

// Opens /dev/null onto whichever of descriptors 0, 1 and 2 is closed, so
// that the credential file can never be opened as standard input, where the
// console prompt would read; ignores SIGPIPE, so that a reader of standard
// error that went away cannot end the run; and forbids core files and
// attaching by other processes of the same user. Ends the process with
// status 1 when /dev/null cannot be opened.
void guard_process();

// Zeroes the vector registers, which keep the last bytes that copies and the
// ciphers moved through them, bytes of a key among them, where a core file
// or an attached debugger would find them. AVX-512 adds sixteen registers
// that VZEROALL leaves alone. On Windows (no core files) xmm6 to xmm15
// belong to the caller, so nothing is done.
[[gnu::noinline]] void clear_vector_registers();

// Overwrites in place every argument after the program name, so that the
// process listing does not show them.
void wipe_arguments(int argc, char** argv);

}  // namespace quorvane

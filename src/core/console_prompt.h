// The console prompt of an encrypted certificate block, as OpenSSL's console
// UI asks it: the prompt on the terminal (standard error without one), echo
// off, one line read from the terminal (standard input without one). Users
// often type the key's passphrase here, so the line goes straight from the
// system into the caller's buffer: no C library stream buffers it, and no
// copy is left in memory once the caller wipes its buffer.
#pragma once

#include <cstddef>

namespace quorvane {

// Writes `prompt`, reads one line into `phrase` (at most `capacity` bytes and
// a terminating NUL) and returns true; false when no phrase came: the end of
// the input or a read error before the line's end, a signal during the read,
// or a line longer than `capacity`. As OpenSSL's UI does, it writes a newline
// after the read, since the typed one was not echoed.
bool read_console_phrase(const char* prompt, char* phrase, std::size_t capacity);

}  // namespace quorvane

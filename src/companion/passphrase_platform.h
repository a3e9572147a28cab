// What differs by platform in taking a passphrase: whether there is a
// terminal to ask on and how it is asked (passphrase_terminal_posix.cpp,
// passphrase_terminal_windows.cpp), and the bytes Quorvane is given for a
// text on a command line (tool_bytes_posix.cpp, tool_bytes_windows.cpp).
#pragma once

#include <cstddef>

namespace quorvane {

// How a phrase came through to the bytes Quorvane would be given.
enum class PhraseForm {
    exact,         // every character as it was written or typed
    without_form,  // some character has no form in the bytes Quorvane is given
};

// Whether there is a terminal to ask on (POSIX: /dev/tty opens; Windows:
// standard input is a console, as the console itself says).
bool terminal_available();

// Writes `prompt`, reads one line without echo into `phrase` (at most
// `capacity` bytes and a NUL: the bytes typed on POSIX, UTF-8 on Windows);
// false when there is no terminal, no line came or it was too long.
bool read_terminal_phrase(const char* prompt, char* phrase, std::size_t capacity);

// `length` bytes of `text` (UTF-8, or bytes in no known encoding) as
// Quorvane receives them on a command line, into `out` (the first
// `capacity` bytes and a NUL). POSIX passes arguments on as bytes; Windows
// converts them to the system's ANSI code page.
PhraseForm to_tool_bytes(const char* text, std::size_t length, char* out, std::size_t capacity);

}  // namespace quorvane

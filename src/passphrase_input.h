// Where the companion commands take passphrases from: a file's first line,
// or the terminal without echo. Never from a command line. Each passphrase
// lives only in a PasswordBuffer, which wipes it.
#pragma once

#include <string>

#include "password.h"

namespace quorvane {

// Reads the first line of `path` ("-" reads standard input) into `out`,
// without its "\n" or "\r\n", cut to the libraries' password size as the
// tool cuts; an empty file gives an empty passphrase. Standard input is read
// without buffering, so a second call on "-" takes the next line. On an
// unreadable file it sets `error` to one plain sentence and returns false.
bool read_passphrase_file(const char* path, PasswordBuffer& out, std::string& error);

// Whether there is a terminal to ask on (POSIX: /dev/tty opens; Windows:
// standard input is a console).
bool terminal_available();

// Asks once on the terminal, without echo; false when there is no terminal
// or nothing could be read.
bool ask_on_terminal(const char* prompt, PasswordBuffer& out);

// Asks for a new passphrase twice on the terminal, without echo; false with
// `error` set when there is no terminal or the two differ.
bool ask_new_on_terminal(PasswordBuffer& out, std::string& error);

}  // namespace quorvane

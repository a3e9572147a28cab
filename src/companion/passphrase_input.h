// Where the companion commands take passphrases from: a file's first line,
// or the terminal without echo. Never from a command line. Each passphrase
// lives only in a PassphraseBuffer, which wipes it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "companion_cli.h"
#include "passphrase_buffer.h"

namespace quorvane {

// The longest first line a passphrase file may have: far more than anyone
// types, and a bound on what a device or a wrong file costs to read.
inline constexpr std::size_t passphrase_line_limit = std::size_t{64} * 1024;

// A passphrase file's whole line, uncut, in a fixed buffer wiped when it
// goes out of scope: the files other programs wrote (PKCS#12, PKCS#8) take
// every byte of a passphrase, where the tool's reads take the first
// passphrase_capacity.
using WholePassphrase = WipedText<passphrase_line_limit>;

// The first passphrase_capacity bytes of `whole`, as the tool takes them.
void cut_into(const WholePassphrase& whole, PassphraseBuffer& out) noexcept;

// Reads the first line of `path` ("-" reads standard input) into `out`,
// without its "\n" or "\r\n", cut to the libraries' password size as the
// tool cuts; an empty file gives an empty passphrase. Standard input is read
// a byte at a time, so a second call on "-" takes the next line. On an
// unreadable file, or a first line longer than passphrase_line_limit, it sets
// `error` to one plain sentence and returns false. `ended_in_carriage_return`,
// when given, tells whether a "\r" was dropped from the line's end: the tool
// given the line by a shell ("$(cat FILE)") would keep it.
bool read_passphrase_file(const char* path, PassphraseBuffer& out, std::string& error,
                          bool* ended_in_carriage_return = nullptr);

// The same, the line kept whole.
bool read_passphrase_file(const char* path, WholePassphrase& out, std::string& error,
                          bool* ended_in_carriage_return = nullptr);

// The warning for a passphrase file whose line ended in "\r", one line
// without the program's name.
std::string carriage_return_warning(const char* path);

// Reads a passphrase file for a companion, writing its error, or the warning
// for a line that ended in "\r", as the companion's line; false after an
// error.
template <typename Buffer>
bool take_passphrase_file(const Companion& companion, const char* path, Buffer& phrase)
{
    std::string error;
    bool carriage_return = false;
    if (!read_passphrase_file(path, phrase, error, &carriage_return)) {
        report_error(companion, error.c_str());
        return false;
    }
    if (carriage_return)
        report_error(companion, carriage_return_warning(path).c_str());
    return true;
}

// Whether there is a terminal to ask on (POSIX: /dev/tty opens; Windows:
// standard input is a console).
bool terminal_available();

// Asks once on the terminal, without echo; false when there is no terminal
// or nothing could be read.
bool ask_on_terminal(const char* prompt, PassphraseBuffer& out);

// Asks for a new passphrase twice on the terminal, without echo; false with
// `error` set when there is no terminal or the two differ.
bool ask_new_on_terminal(PassphraseBuffer& out, std::string& error);

}  // namespace quorvane

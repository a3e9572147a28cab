// Where the companion commands take passphrases from: a passphrase file's
// first line, or the terminal without echo, asked at most once; never from a
// command line. A passphrase lives only in a WipedText, which wipes it.
#pragma once

#include <cstddef>
#include <functional>

#include "companion_cli.h"
#include "passphrase_buffer.h"
#include "passphrase_platform.h"  // terminal_available

namespace quorvane {

// The longest first line a passphrase file may have: far more than anyone
// types, and a bound on what a device or a wrong file costs to read.
inline constexpr std::size_t passphrase_line_limit = std::size_t{64} * 1024;

// A passphrase file's whole line, uncut: the files other programs wrote
// (PKCS#12, PKCS#8) take every byte of a passphrase, where the tool's reads
// take the first passphrase_capacity.
using WholePassphrase = WipedText<passphrase_line_limit>;

// `whole` as the tool takes it: in the bytes Quorvane is given for it on a
// command line (on Windows, the ANSI code page), cut to its first
// passphrase_capacity bytes.
void cut_into(const WholePassphrase& whole, PassphraseBuffer& out);

// cut_into, and whether the tool's form differs from `whole`: a key that
// the whole passphrase did not open is then worth trying with it, as the
// checker will be given it (on Windows a passphrase with a character
// outside ASCII differs however short it is).
bool cut_differs(const WholePassphrase& whole, PassphraseBuffer& out);

// Asks on the terminal: writes `prompt`, reads one line without echo into
// `phrase` (at most `capacity` bytes and a NUL); false when there is no
// terminal or no line came.
using TerminalAsk = std::function<bool(const char* prompt, char* phrase, std::size_t capacity)>;

enum class PassphraseState {
    not_asked,    // none given, the terminal not asked yet
    from_file,    // read from the passphrase file
    typed,        // typed on the terminal
    unavailable,  // needed, and there was none to give
};

// A companion's one passphrase for the protected parts of its inputs: the
// passphrase file's line when one is given, else the terminal's, asked
// the first time a part needs it and kept for the others, else none. On
// the heap (make_unique): 64 KiB is more than a stack may be able to grow.
struct PassphraseSource {
    WholePassphrase phrase;
    PassphraseState state = PassphraseState::not_asked;
    const char* file = nullptr;  // the passphrase file it came from
    TerminalAsk ask;             // how the terminal is asked; empty: never
};

inline bool passphrase_known(const PassphraseSource& source)
{
    return source.state == PassphraseState::from_file || source.state == PassphraseState::typed;
}

// Sets `source` up as a companion's: from the passphrase file `path` when
// one is given, else from the terminal, asked when a part first needs it.
//
// A passphrase file's first line ("-" reads standard input) is taken
// without its "\n" or "\r\n"; an empty file gives an empty passphrase.
// Standard input is read a byte at a time, so a second call on "-" takes the
// next line. A line ending in "\r" is taken without it, and a UTF-8
// byte-order mark at the start without the mark, each with a warning on
// standard error: the tool given the line by a shell ("$(cat FILE)") would
// keep them. A file that starts with a UTF-16 mark is read as the text it
// holds, with a warning too. The phrase is kept as that text, which
// PKCS#12 and PKCS#8 take (cut_into gives Quorvane's form of it); on
// Windows, a character the ANSI code page has no form for, which Quorvane
// could not be given, is warned of. An unreadable
// file, a first line longer than passphrase_line_limit, or one that holds a
// NUL or a mark past its start (no command line carries those) is the
// companion's usage failure, naming the file.
StepEnd set_up_passphrase(const Companion& companion, const char* path, PassphraseSource& source);

// The first line of the passphrase file `path`, read as above, cut to the
// libraries' password size as the tool cuts, in the bytes Quorvane is given
// for it: a new passphrase, so one with a character Quorvane cannot be
// given is refused, not warned of.
StepEnd take_passphrase_file(const Companion& companion, const char* path, PassphraseBuffer& out);

// The source's passphrase, asking on the terminal with `prompt` the first
// time one is needed; false, the source then unavailable, when there is
// none to give.
bool obtain_passphrase(PassphraseSource& source, const char* prompt);

// Asks for a new passphrase twice on the terminal, without echo, and keeps
// it in the bytes Quorvane is given for it; the
// companion's trouble failure when there is no terminal, the two differ, or
// it holds a character Quorvane cannot be given.
StepEnd ask_new_on_terminal(const Companion& companion, PassphraseBuffer& out);

}  // namespace quorvane

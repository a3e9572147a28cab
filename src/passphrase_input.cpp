/*
 * Reads passphrases from a file, standard input or the terminal into fixed-size buffers. Reading a
 * file and asking once both wipe the caller's buffer first and again after a failed read, so no
 * part of a passphrase is left behind. The wipe also supplies the terminating NUL, because the
 * line reader stores only the bytes of the text. Asking for a new passphrase is built from two
 * single questions and a comparison.
 */
#include "passphrase_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "openssl_ptr.h"

namespace quorvane {
namespace {

// The texts of this module, in one place.
namespace text {
constexpr const char cannot_read_file[] = "cannot read the passphrase file ";
constexpr const char no_terminal[] = "no terminal to ask for the new passphrase on";
constexpr const char nothing_typed[] = "no new passphrase was typed";
constexpr const char differ[] = "the two passphrases typed differ";
constexpr const char new_prompt[] = "New pass phrase:";
constexpr const char repeat_prompt[] = "Repeat the new pass phrase:";
}  // namespace text

std::string file_error(const char* path, int error_number)
{
    return std::string(text::cannot_read_file) + path + ": " + std::strerror(error_number);
}

// The first line, byte by byte, so that nothing of the file stays in a
// stream buffer and standard input is not read past the line.
bool read_first_line(FILE* file, PasswordBuffer& out)
{
    std::size_t length = 0;
    bool stored_carriage_return = false;
    for (int byte = std::fgetc(file); byte != EOF && byte != '\n'; byte = std::fgetc(file)) {
        // Reset for each byte, so that only a "\r" read last counts: "abc\r\n" gives "abc", while
        // "a\rb\n" keeps its "\r". Bytes beyond the capacity are read but dropped, which leaves
        // the stream at the next line.
        stored_carriage_return = false;
        if (length < password_capacity) {
            out.text[length++] = static_cast<char>(byte);
            stored_carriage_return = byte == '\r';
        }
    }
    // fgetc() returns EOF both at the end and on an error; only the latter is a failure.
    if (std::ferror(file) != 0)
        return false;
    if (stored_carriage_return) {
        // Only a "\r" right before the "\n" (or the end) belongs to the line end.
        out.text[--length] = '\0';
    }
    return true;
}

}  // namespace

bool read_passphrase_file(const char* path, PasswordBuffer& out, std::string& error)
{
    out.wipe();
    const bool from_standard_input = std::strcmp(path, "-") == 0;
    FilePtr opened;
    FILE* file = stdin;
    if (!from_standard_input) {
        opened.reset(std::fopen(path, "rb"));
        if (!opened) {
            error = file_error(path, errno);
            return false;
        }
        file = opened.get();
    }
    static_cast<void>(std::setvbuf(file, nullptr, _IONBF, 0));
    // Cleared so that an older error is not reported for this read; if the failure sets none, EIO
    // is reported.
    errno = 0;
    if (!read_first_line(file, out)) {
        error = file_error(from_standard_input ? "(standard input)" : path, errno != 0 ? errno : EIO);
        out.wipe();
        return false;
    }
    return true;
}

bool terminal_available()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    // Opened only to learn whether it can be, then closed. O_NOCTTY keeps the call from giving the
    // process a controlling terminal.
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return false;
    static_cast<void>(close(terminal));
    return true;
#endif
}

bool ask_on_terminal(const char* prompt, PasswordBuffer& out)
{
    out.wipe();
    if (!terminal_available())
        return false;
    // The minimum of 0 allows an empty answer, and the last 0 turns off the library's own repeat
    // question. The buffer has one byte more than password_capacity, for the NUL.
    if (EVP_read_pw_string_min(out.text, 0, static_cast<int>(password_capacity), prompt, 0) != 0) {
        out.wipe();
        return false;
    }
    return true;
}

bool ask_new_on_terminal(PasswordBuffer& out, std::string& error)
{
    if (!terminal_available()) {
        error = text::no_terminal;
        return false;
    }
    // Wiped by its destructor on every return below. Two empty answers match, so an empty new
    // passphrase is accepted here.
    PasswordBuffer repeated;
    if (!ask_on_terminal(text::new_prompt, out) || !ask_on_terminal(text::repeat_prompt, repeated)) {
        out.wipe();
        error = text::nothing_typed;
        return false;
    }
    // Both buffers start zeroed, so comparing them whole compares the texts.
    if (CRYPTO_memcmp(out.text, repeated.text, sizeof out.text) != 0) {
        out.wipe();
        error = text::differ;
        return false;
    }
    return true;
}

}  // namespace quorvane

#include "passphrase_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "text_format.h"

namespace quorvane {
namespace {

// The texts of this module, in one place.
namespace text {
constexpr const char cannot_read_file[] = "cannot read the passphrase file ";
constexpr const char standard_input[] = "(standard input)";
constexpr const char line_too_long_format[] = "%s: its first line is longer than %zu KiB; is it a passphrase file?";
constexpr const char carriage_return_format[] =
    "warning: the passphrase file %s ends its line in CR (a Windows line end); the CR is left out here, but "
    "Quorvane given \"$(cat %s)\" keeps it and refuses the passphrase: save the file with Unix line ends";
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

std::string line_too_long(const char* path)
{
    return text::cannot_read_file + format(text::line_too_long_format, path, passphrase_line_limit / 1024);
}

enum class LineEnd { read, too_long, read_error };

// The first line, up to passphrase_line_limit bytes of it. Standard input
// is read a byte at a time, so that nothing past the line is taken from it;
// a file, in chunks, wiped afterwards.
// The line's first `capacity` bytes go to `out`, which holds capacity + 1.
LineEnd read_first_line(int descriptor, bool one_byte_at_a_time, char* out, std::size_t capacity, bool& carriage_return)
{
    unsigned char chunk[4096];
    const std::size_t chunk_size = one_byte_at_a_time ? 1 : sizeof chunk;
    std::size_t length = 0;  // bytes of the line read, kept or not
    bool line_ended = false;
    LineEnd end = LineEnd::read;
    while (!line_ended) {
        const auto count = ::read(descriptor, chunk, static_cast<unsigned>(chunk_size));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            end = count < 0 ? LineEnd::read_error : LineEnd::read;
            break;
        }
        const auto* newline =
            static_cast<const unsigned char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(count)));
        line_ended = newline != nullptr;
        const std::size_t taken =
            line_ended ? static_cast<std::size_t>(newline - chunk) : static_cast<std::size_t>(count);
        for (std::size_t index = 0; index < taken; ++index, ++length) {
            if (length < capacity)
                out[length] = static_cast<char>(chunk[index]);
        }
        if (length > passphrase_line_limit) {
            end = LineEnd::too_long;
            break;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    // Only a "\r" right before the "\n" (or the end) belongs to the line end;
    // past the password size it was never kept.
    carriage_return = end == LineEnd::read && length > 0 && length <= capacity && out[length - 1] == '\r';
    if (carriage_return)
        out[length - 1] = '\0';
    return end;
}

bool read_first_line_of(const char* path, char* out, std::size_t capacity, std::string& error,
                        bool* ended_in_carriage_return)
{
    OPENSSL_cleanse(out, capacity + 1);
    const bool from_standard_input = std::strcmp(path, "-") == 0;
#ifdef _WIN32
    const int descriptor = from_standard_input ? _fileno(stdin) : ::open(path, O_RDONLY | O_BINARY);
#else
    const int descriptor = from_standard_input ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
#endif
    if (descriptor < 0) {
        error = file_error(path, errno);
        return false;
    }
    errno = 0;
    bool carriage_return = false;
    const LineEnd end = read_first_line(descriptor, from_standard_input, out, capacity, carriage_return);
    const int saved = errno;
    if (!from_standard_input)
        static_cast<void>(::close(descriptor));
    if (end != LineEnd::read) {
        const char* name = from_standard_input ? text::standard_input : path;
        error = end == LineEnd::too_long ? line_too_long(name) : file_error(name, saved != 0 ? saved : EIO);
        OPENSSL_cleanse(out, capacity + 1);
        return false;
    }
    if (ended_in_carriage_return != nullptr)
        *ended_in_carriage_return = carriage_return;
    return true;
}

}  // namespace

bool read_passphrase_file(const char* path, PassphraseBuffer& out, std::string& error, bool* ended_in_carriage_return)
{
    return read_first_line_of(path, out.text, passphrase_capacity, error, ended_in_carriage_return);
}

bool read_passphrase_file(const char* path, WholePassphrase& out, std::string& error, bool* ended_in_carriage_return)
{
    return read_first_line_of(path, out.text, passphrase_line_limit, error, ended_in_carriage_return);
}

void cut_into(const WholePassphrase& whole, PassphraseBuffer& out) noexcept
{
    out.wipe();
    std::memcpy(out.text, whole.text, passphrase_length(whole.text));
}

std::string carriage_return_warning(const char* path)
{
    const char* name = std::strcmp(path, "-") == 0 ? text::standard_input : path;
    return format(text::carriage_return_format, name, name);
}

bool terminal_available()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return false;
    static_cast<void>(close(terminal));
    return true;
#endif
}

bool ask_on_terminal(const char* prompt, PassphraseBuffer& out)
{
    out.wipe();
    if (!terminal_available())
        return false;
    if (EVP_read_pw_string_min(out.text, 0, static_cast<int>(passphrase_capacity), prompt, 0) != 0) {
        out.wipe();
        return false;
    }
    return true;
}

bool ask_new_on_terminal(PassphraseBuffer& out, std::string& error)
{
    if (!terminal_available()) {
        error = text::no_terminal;
        return false;
    }
    PassphraseBuffer repeated;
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

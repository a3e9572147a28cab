#include "passphrase_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "console_prompt.h"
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

// The first line of `path` into `out`, which holds capacity + 1 bytes; the
// warning for a dropped "\r" written as the companion's line.
StepEnd take_first_line(const Companion& companion, const char* path, char* out, std::size_t capacity)
{
    OPENSSL_cleanse(out, capacity + 1);
    const bool from_standard_input = std::strcmp(path, "-") == 0;
    const char* name = from_standard_input ? text::standard_input : path;
#ifdef _WIN32
    const int descriptor = from_standard_input ? _fileno(stdin) : ::open(path, O_RDONLY | O_BINARY);
#else
    const int descriptor = from_standard_input ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
#endif
    if (descriptor < 0)
        return Failure{companion.usage_status, file_error(path, errno)};
    errno = 0;
    bool carriage_return = false;
    const LineEnd end = read_first_line(descriptor, from_standard_input, out, capacity, carriage_return);
    const int saved = errno;
    if (!from_standard_input)
        static_cast<void>(::close(descriptor));
    if (end != LineEnd::read) {
        OPENSSL_cleanse(out, capacity + 1);
        return Failure{companion.usage_status,
                       end == LineEnd::too_long ? line_too_long(name) : file_error(name, saved != 0 ? saved : EIO)};
    }
    if (carriage_return)
        report_error(companion, format(text::carriage_return_format, name, name).c_str());
    return std::nullopt;
}

// The terminal asked through the checker's console reader, which keeps no
// copy of what is typed; false at once when there is no terminal.
bool ask_on_terminal(const char* prompt, char* phrase, std::size_t capacity)
{
    OPENSSL_cleanse(phrase, capacity + 1);
    return terminal_available() && read_console_phrase(prompt, phrase, capacity);
}

}  // namespace

StepEnd set_up_passphrase(const Companion& companion, const char* path, PassphraseSource& source)
{
    source.state = PassphraseState::not_asked;
    if (path == nullptr) {
        source.ask = ask_on_terminal;
        return std::nullopt;
    }
    StepEnd failure = take_first_line(companion, path, source.phrase.text, passphrase_line_limit);
    if (!failure) {
        source.state = PassphraseState::from_file;
        source.file = path;
    }
    return failure;
}

StepEnd take_passphrase_file(const Companion& companion, const char* path, PassphraseBuffer& out)
{
    return take_first_line(companion, path, out.text, passphrase_capacity);
}

void cut_into(const WholePassphrase& whole, PassphraseBuffer& out) noexcept
{
    out.wipe();
    std::memcpy(out.text, whole.text, passphrase_length(whole.text));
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

bool obtain(PassphraseSource& source, const char* prompt)
{
    if (source.state == PassphraseState::not_asked) {
        // Typed, it is held to the libraries' password size, as the tool's
        // own prompt holds it.
        const bool typed = source.ask && source.ask(prompt, source.phrase.text, passphrase_capacity);
        if (!typed)
            source.phrase.wipe();
        source.state = typed ? PassphraseState::typed : PassphraseState::unavailable;
    }
    return passphrase_known(source);
}

StepEnd ask_new_on_terminal(const Companion& companion, PassphraseBuffer& out)
{
    if (!terminal_available())
        return Failure{companion.trouble_status, text::no_terminal};
    PassphraseBuffer repeated;
    if (!ask_on_terminal(text::new_prompt, out.text, passphrase_capacity) ||
        !ask_on_terminal(text::repeat_prompt, repeated.text, passphrase_capacity)) {
        out.wipe();
        return Failure{companion.trouble_status, text::nothing_typed};
    }
    // Both buffers start zeroed, so comparing them whole compares the texts.
    if (CRYPTO_memcmp(out.text, repeated.text, sizeof out.text) != 0) {
        out.wipe();
        return Failure{companion.trouble_status, text::differ};
    }
    return std::nullopt;
}

}  // namespace quorvane

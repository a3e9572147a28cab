#include "console_prompt.h"

#include <cstring>

#include <openssl/crypto.h>

#ifdef _WIN32
#include <openssl/evp.h>
#else
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace quorvane {

#ifdef _WIN32

// The console is read through the Windows console API by OpenSSL's UI, with
// no C library buffer between.
bool read_console_phrase(const char* prompt, char* phrase, std::size_t capacity)
{
    return EVP_read_pw_string_min(phrase, 0, static_cast<int>(capacity), prompt, 0) == 0;
}

#else

namespace {

// The terminal, or the standard streams when there is none: read from one,
// prompt on the other.
struct Console {
    int input = STDIN_FILENO;
    int output = STDERR_FILENO;
    bool is_terminal = false;
    termios original{};

    Console() = default;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console()
    {
        if (input != STDIN_FILENO)
            static_cast<void>(::close(input));
        if (output != STDERR_FILENO)
            static_cast<void>(::close(output));
    }
};

// Whether tcgetattr's failure only means "not a terminal"; any other failure
// ends the prompt before it is written.
bool means_not_a_terminal(int error)
{
    return error == ENOTTY || error == EINVAL || error == ENXIO || error == EIO || error == EPERM || error == ENODEV;
}

bool open_console(Console& console)
{
    const int terminal_in = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (terminal_in >= 0)
        console.input = terminal_in;
    const int terminal_out = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (terminal_out >= 0)
        console.output = terminal_out;
    if (::tcgetattr(console.input, &console.original) == 0)
        console.is_terminal = true;
    else if (!means_not_a_terminal(errno))
        return false;
    return true;
}

void write_all(int descriptor, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(descriptor, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

volatile std::sig_atomic_t signal_during_read = 0;

extern "C" void record_signal(int signal_number) { signal_during_read = signal_number; }

// Every signal that can be caught, but the two user signals, is caught for
// the length of the read and interrupts it (no SA_RESTART): the read then
// fails, and the terminal gets its echo back before anything else happens.
struct SignalsCaught {
    std::array<struct sigaction, NSIG> saved{};

    static bool caught(int number) { return number != SIGUSR1 && number != SIGUSR2 && number != SIGKILL; }

    SignalsCaught()
    {
        struct sigaction catching {};
        catching.sa_handler = record_signal;
        for (int number = 1; number < NSIG; ++number)
            if (caught(number))
                static_cast<void>(::sigaction(number, &catching, &saved.at(static_cast<std::size_t>(number))));
        static_cast<void>(std::signal(SIGWINCH, SIG_DFL));
    }
    SignalsCaught(const SignalsCaught&) = delete;
    SignalsCaught& operator=(const SignalsCaught&) = delete;
    ~SignalsCaught()
    {
        for (int number = 1; number < NSIG; ++number)
            if (caught(number))
                static_cast<void>(::sigaction(number, &saved.at(static_cast<std::size_t>(number)), nullptr));
    }
};

enum class ByteRead { byte, ended };

ByteRead read_byte(int descriptor, char& byte)
{
    return ::read(descriptor, &byte, 1) == 1 ? ByteRead::byte : ByteRead::ended;
}

// The line, read a byte at a time so that no buffer holds what follows it.
// It keeps the console UI's reading: one read of at most line_chunk bytes,
// the phrase ending at its first NUL; when no newline comes before a NUL or
// within that chunk, the input is consumed up to the next newline.
bool read_line(int descriptor, char* phrase, std::size_t capacity)
{
    constexpr std::size_t line_chunk = BUFSIZ - 2;
    std::size_t length = 0;
    bool phrase_ended = false;  // a NUL byte ended it
    bool too_long = false;
    bool newline_ends_phrase = false;
    char byte = 0;
    for (std::size_t taken = 0; taken < line_chunk; ++taken) {
        if (read_byte(descriptor, byte) == ByteRead::ended)
            return false;
        if (byte == '\n') {
            newline_ends_phrase = !phrase_ended;
            break;
        }
        if (phrase_ended)
            continue;
        if (byte == '\0')
            phrase_ended = true;
        else if (length == capacity)
            too_long = true;
        else
            phrase[length++] = byte;
    }
    phrase[length] = '\0';
    if (!newline_ends_phrase) {
        do {
            if (read_byte(descriptor, byte) == ByteRead::ended)
                return false;
        } while (byte != '\n');
    }
    return !too_long;
}

}  // namespace

bool read_console_phrase(const char* prompt, char* phrase, std::size_t capacity)
{
    Console console;
    if (!open_console(console))
        return false;
    write_all(console.output, prompt, std::strlen(prompt));

    bool read = false;
    {
        const SignalsCaught signals;
        signal_during_read = 0;
        termios without_echo = console.original;
        without_echo.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (!console.is_terminal || ::tcsetattr(console.input, TCSANOW, &without_echo) == 0) {
            // An interrupt cancels the phrase even when the line was read whole.
            read = read_line(console.input, phrase, capacity) && signal_during_read != SIGINT;
            write_all(console.output, "\n", 1);
            if (console.is_terminal && ::tcsetattr(console.input, TCSANOW, &console.original) != 0)
                read = false;
        } else {
            write_all(console.output, "\n", 1);
        }
    }
    if (!read)
        OPENSSL_cleanse(phrase, capacity + 1);
    return read;
}

#endif

}  // namespace quorvane

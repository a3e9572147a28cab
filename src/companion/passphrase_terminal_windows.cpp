#include <windows.h>

#include <cstdio>

#include "passphrase_platform.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// Console input without echo: the mode the console had is given back when
// the read ends, however it ends.
struct EchoOff {
    HANDLE input;
    DWORD original;

    EchoOff(HANDLE console, DWORD mode) : input(console), original(mode)
    {
        static_cast<void>(
            SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT}));
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() { static_cast<void>(SetConsoleMode(input, original)); }
};

// One line from the console, as UTF-16 straight from it (what ReadConsoleA
// would give is in the console's OEM code page, not the tool's), without
// its CR LF; false when nothing came, or the line did not fit in `count`
// units (the rest of the line is then read and dropped).
bool read_console_line(HANDLE input, wchar_t* units, std::size_t count, std::size_t& length)
{
    length = 0;
    for (;;) {
        wchar_t unit = 0;
        DWORD read = 0;
        if (ReadConsoleW(input, &unit, 1, &read, nullptr) == 0 || read == 0)
            return false;
        if (unit == L'\n')
            break;
        if (length < count)
            units[length] = unit;
        ++length;
    }
    if (length > 0 && length <= count && units[length - 1] == L'\r')
        --length;
    return length <= count;
}

}  // namespace

// A console is what the console calls one: the C run time's _isatty is
// true for any character device, NUL included.
bool terminal_available()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool read_terminal_phrase(const char* prompt, char* phrase, std::size_t capacity)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) == 0)
        return false;
    static_cast<void>(std::fputs(prompt, stderr));
    static_cast<void>(std::fflush(stderr));
    // The line and its CR; each unit is a byte at least of the phrase.
    const std::size_t unit_count = capacity + 1;
    WipedBytes wide;
    wide.bytes.resize(unit_count * sizeof(wchar_t));
    auto* units = reinterpret_cast<wchar_t*>(wide.bytes.data());
    std::size_t length = 0;
    bool read = false;
    {
        const EchoOff echo_off(input, mode);
        read = read_console_line(input, units, unit_count, length);
    }
    static_cast<void>(std::fputs("\n", stderr));
    if (!read || length > capacity)
        return false;
    // As UTF-8, the form every phrase from a file takes too.
    const int text_length = static_cast<int>(length);
    const int byte_count =
        length == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, units, text_length, nullptr, 0, nullptr, nullptr);
    if (byte_count < 0 || static_cast<std::size_t>(byte_count) > capacity)
        return false;
    if (byte_count > 0)
        static_cast<void>(WideCharToMultiByte(CP_UTF8, 0, units, text_length, phrase, byte_count, nullptr, nullptr));
    phrase[byte_count] = '\0';
    return true;
}

}  // namespace quorvane

#include <fcntl.h>
#include <unistd.h>

#include "console_prompt.h"
#include "passphrase_platform.h"

namespace quorvane {

bool terminal_available()
{
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return false;
    static_cast<void>(::close(terminal));
    return true;
}

// The checker's console reader, which keeps no copy of what is typed.
bool read_terminal_phrase(const char* prompt, char* phrase, std::size_t capacity)
{
    return terminal_available() && read_console_phrase(prompt, phrase, capacity);
}

}  // namespace quorvane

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

// The checker's console reader, which keeps no copy of what is typed; the
// bytes typed are the bytes a command line carries.
bool read_terminal_phrase(const char* prompt, char* phrase, std::size_t capacity, PhraseForm& form)
{
    form = PhraseForm::exact;
    return terminal_available() && read_console_phrase(prompt, phrase, capacity);
}

}  // namespace quorvane

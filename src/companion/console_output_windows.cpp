#include <windows.h>

#include <cstdlib>

#include "console_output.h"

namespace quorvane {
namespace {

// The console's own output code page, given back when the companion ends,
// so that the console it shares with its shell is left as it was.
UINT console_output_page = 0;

extern "C" void restore_console_output() { static_cast<void>(SetConsoleOutputCP(console_output_page)); }

}  // namespace

void use_utf8_console_output()
{
    console_output_page = GetConsoleOutputCP();
    // 0: no console at all.
    if (console_output_page == 0 || console_output_page == CP_UTF8)
        return;
    if (SetConsoleOutputCP(CP_UTF8) != 0)
        static_cast<void>(std::atexit(restore_console_output));
}

}  // namespace quorvane

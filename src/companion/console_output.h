// The companions' text on a console: they write UTF-8 (their code page on
// Windows too), which a Windows console shows only when told to
// (console_output_posix.cpp, console_output_windows.cpp).
#pragma once

namespace quorvane {

// Sets the console's output to UTF-8 for the run, given back at exit.
void use_utf8_console_output();

}  // namespace quorvane

#include "console_output.h"
#include "explain.h"
#include "process_guard.h"

#ifdef _WIN32
// MinGW's start-up expands wildcards in the arguments, which cmd.exe and
// PowerShell pass on as typed: "*.pem" names the files, as in a POSIX shell.
extern "C" {
int _dowildcard = -1;  // NOLINT: the start-up code's own name
}
#endif

int main(int argc, char** argv)
{
    quorvane::guard_process();
    quorvane::use_utf8_console_output();
    return quorvane::run_companion(quorvane::explain_companion, [&] { return quorvane::run_explain(argc, argv); });
}

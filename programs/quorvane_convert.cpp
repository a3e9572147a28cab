/*
 * Guards the process before run_companion calls run_convert; its result is the exit status.
 */
#include "convert.h"
#include "process_guard.h"

int main(int argc, char** argv)
{
    quorvane::guard_process();
    return quorvane::run_companion(quorvane::convert_companion, [&] { return quorvane::run_convert(argc, argv); });
}

/*
 * Guards the process before run_companion calls run_explain; its result is the exit status.
 */
#include "explain.h"
#include "process_guard.h"

int main(int argc, char** argv)
{
    quorvane::guard_process();
    return quorvane::run_companion(quorvane::explain_companion, [&] { return quorvane::run_explain(argc, argv); });
}

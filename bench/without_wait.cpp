// The tool with its pause after a failure left out, so that the benchmark
// can time the failure path's own work.
#include "driver.h"

int main(int argc, char** argv)
{
    return quorvane::run_check(argc, argv, [](unsigned) {});
}

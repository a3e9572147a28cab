/*
 * Passes the command line to run_check, with sleep_milliseconds as its pause.
 */
#include "driver.h"

int main(int argc, char** argv) { return quorvane::run_check(argc, argv, quorvane::sleep_milliseconds); }

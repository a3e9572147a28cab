// A shared library that ends the process with status 97 as it is loaded:
// an OpenSSL configuration names it as a module, and a process that reads
// that configuration runs it.
#include <unistd.h>

namespace {

__attribute__((constructor)) void end_the_process() { _exit(97); }

}  // namespace

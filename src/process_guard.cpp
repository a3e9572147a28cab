#include "process_guard.h"

#include <cstring>

#include <openssl/crypto.h>

#ifndef _WIN32
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace quorvane {

void guard_process()
{
#ifdef _WIN32
    // The C run time keeps descriptors 0 to 2 even without standard handles,
    // and Windows has no SIGPIPE and no core file to forbid.
#else
#ifdef __linux__
    static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
#endif
    const rlimit no_core{0, 0};
    static_cast<void>(setrlimit(RLIMIT_CORE, &no_core));
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    // Descriptors are handed out lowest first: filling them in order puts
    // /dev/null exactly on each one that is closed.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1)
            continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened != descriptor)
            std::_Exit(1);
    }
#endif
}

void wipe_arguments(int argc, char** argv)
{
    for (int index = 1; index < argc; ++index)
        OPENSSL_cleanse(argv[index], std::strlen(argv[index]));
}

}  // namespace quorvane

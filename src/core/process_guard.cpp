/*
 * Hardens the process at the operating system level and clears traces of secrets from registers
 * and the argument strings. The functions share no state, but their place in the run matters:
 * guard_process has to come before other files are opened, clear_vector_registers after the work
 * that handled key bytes, and wipe_arguments once the arguments have been read.
 */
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
    // Hard and soft limit are both zero, so an unprivileged process cannot raise the limit again.
    // The result is dropped: a failure here does not stop the run.
    const rlimit no_core{0, 0};
    static_cast<void>(setrlimit(RLIMIT_CORE, &no_core));
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    // Descriptors are handed out lowest first: filling them in order puts
    // /dev/null exactly on each one that is closed.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1)
            continue;
        const int opened = open("/dev/null", O_RDWR);
        // Catches a failed open (-1) as well as a descriptor that landed elsewhere. With 0 and 2
        // closed, the passes open 0, skip 1 and open 2.
        if (opened != descriptor)
            std::_Exit(1);
    }
#endif
}

void clear_vector_registers()
{
#if defined(__x86_64__) && !defined(_WIN32)
    if (__builtin_cpu_supports("avx512f"))
        asm volatile("vpxord %zmm16, %zmm16, %zmm16\n\tvpxord %zmm17, %zmm17, %zmm17\n\t"
                     "vpxord %zmm18, %zmm18, %zmm18\n\tvpxord %zmm19, %zmm19, %zmm19\n\t"
                     "vpxord %zmm20, %zmm20, %zmm20\n\tvpxord %zmm21, %zmm21, %zmm21\n\t"
                     "vpxord %zmm22, %zmm22, %zmm22\n\tvpxord %zmm23, %zmm23, %zmm23\n\t"
                     "vpxord %zmm24, %zmm24, %zmm24\n\tvpxord %zmm25, %zmm25, %zmm25\n\t"
                     "vpxord %zmm26, %zmm26, %zmm26\n\tvpxord %zmm27, %zmm27, %zmm27\n\t"
                     "vpxord %zmm28, %zmm28, %zmm28\n\tvpxord %zmm29, %zmm29, %zmm29\n\t"
                     "vpxord %zmm30, %zmm30, %zmm30\n\tvpxord %zmm31, %zmm31, %zmm31");
    // VZEROALL is an illegal instruction without AVX, hence the run-time test; such processors
    // have only the 128-bit registers that PXOR clears.
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall");
    else
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
                     "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
                     "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"
                     "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
                     "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

void wipe_arguments(int argc, char** argv)
{
    // Each argument becomes an empty string, so a value needed later must be copied first. A plain
    // memset could be optimised away; OPENSSL_cleanse is not.
    for (int index = 1; index < argc; ++index)
        OPENSSL_cleanse(argv[index], std::strlen(argv[index]));
}

}  // namespace quorvane

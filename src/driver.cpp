#include "driver.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>

#include "credentials.h"
#include "messages.h"
#include "password.h"
#include "process_guard.h"

namespace quorvane {
namespace {

void write_banner()
{
    message::write_texts({message::banner_title});
    message::write_texts({message::banner_library});
    message::write_texts(
        {message::banner_notice_before, OpenSSL_version(OPENSSL_VERSION), message::banner_notice_after});
}

// Only the first bytes of a passphrase can reach the decryption, so the
// tool keeps no more than those, and overwrites the argument itself.
void take_passphrase(char* argument, PasswordBuffer& passphrase)
{
    const std::size_t length = password_length(argument);
    std::memcpy(passphrase.text, argument, length);
    OPENSSL_cleanse(argument, std::strlen(argument));
}

// What the check's callees left on the stack below the caller's frame
// (pieces of lines, of the key and of the passphrase in the library's
// frames) is overwritten before the pause, while the process may still be
// looked at. A check of a key under AES goes about 10 KiB deep; the area is
// kept small, since every page of it adds to the process's memory.
[[gnu::noinline]] void wipe_stack_below()
{
    constexpr std::size_t deepest_check = std::size_t{16} * 1024;
    unsigned char area[deepest_check];
    OPENSSL_cleanse(area, sizeof area);
}

// The vector registers keep the last bytes that copies and the ciphers moved
// through them, bytes of the key among them, and a core file records them.
// AVX-512 adds sixteen registers that VZEROALL leaves alone. On Windows
// (no core files) xmm6 to xmm15 belong to the caller, so nothing is done.
[[gnu::noinline]] void clear_vector_registers()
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

}  // namespace

void sleep_milliseconds(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

int run_check(int argc, char** argv, WaitFunction wait)
{
    if (argc != 3) {
        // A wrong command line may still carry a passphrase, split into
        // words when it was not quoted: none of them stays in the listing.
        wipe_arguments(argc, argv);
        message::write_line(message::usage);
        wait(failure_wait_milliseconds);
        return 1;
    }
    const char* certfile = argv[1];
    PasswordBuffer passphrase;
    take_passphrase(argv[2], passphrase);
    write_banner();

    int status = 1;
    {
        CheckReport report = check_credentials(certfile, passphrase, prompt_on_console);
        write_lines(failure_lines(report));
        status = report.accepted() ? 0 : 1;
        report.x509.reset();
        report.private_key.reset();
    }
    wipe_stack_below();
    clear_vector_registers();
    if (status != 0)
        wait(failure_wait_milliseconds);
    return status;
}

}  // namespace quorvane

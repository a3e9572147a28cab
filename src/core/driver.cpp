#include "driver.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>

#include "credentials.h"
#include "messages.h"
#include "passphrase_buffer.h"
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
void take_passphrase(char* argument, PassphraseBuffer& passphrase)
{
    const std::size_t length = passphrase_length(argument);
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
    PassphraseBuffer passphrase;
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

#include "driver.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>

#include "credentials.h"
#include "messages.h"
#include "password.h"

namespace quorvane {
namespace {

void write_banner()
{
    message::write("%s", message::banner_title);
    message::write("%s", message::banner_library);
    message::write(message::banner_notice_format, OpenSSL_version(OPENSSL_VERSION));
}

// Only the first bytes of a passphrase can reach the decryption, so the
// tool keeps no more than those, and overwrites the argument itself.
void take_passphrase(char* argument, PasswordBuffer& passphrase)
{
    const std::size_t length = password_length(argument);
    std::memcpy(passphrase.text, argument, length);
    OPENSSL_cleanse(argument, std::strlen(argument));
}

}  // namespace

void sleep_milliseconds(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

int run_check(int argc, char** argv, WaitFunction wait)
{
    if (argc != 3) {
        message::write_line(message::usage);
        wait(failure_wait_milliseconds);
        return 1;
    }
    const char* certfile = argv[1];
    PasswordBuffer passphrase;
    take_passphrase(argv[2], passphrase);
    write_banner();
    initialise_library();

    PkeyPtr key = load_private_key(certfile, passphrase.text);
    passphrase.wipe();
    if (!key) {
        message::write_line(message::key_not_loaded);
        wait(failure_wait_milliseconds);
        return 1;
    }
    X509Ptr certificate = load_certificate(certfile);
    const int status = certificate ? 0 : 1;
    if (!certificate)
        message::write_line(message::certificate_not_loaded);
    certificate.reset();
    key.reset();
    if (status != 0)
        wait(failure_wait_milliseconds);
    return status;
}

}  // namespace quorvane

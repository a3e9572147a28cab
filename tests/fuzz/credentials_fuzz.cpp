// Feeds arbitrary bytes to both reads as the credential file.
//
// An input with a NUL byte carries its passphrase after the last NUL (empty,
// short, or past 1024 bytes); without one, the passphrase is the fixtures'
// own, so that the seed files open and the fuzzer starts deep in the reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "credentials.h"

namespace {

int credential_file = -1;
std::string credential_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    credential_file = memfd_create("credential.pem", 0);
    if (credential_file < 0)
        return 1;
    credential_path = "/proc/self/fd/" + std::to_string(credential_file);
    quorvane::initialise_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* last_nul = static_cast<const uint8_t*>(memrchr(data, '\0', size));
    const size_t file_size = last_nul != nullptr ? static_cast<size_t>(last_nul - data) : size;
    const std::string passphrase =
        last_nul != nullptr ? std::string(reinterpret_cast<const char*>(last_nul + 1), data + size - last_nul - 1)
                            : std::string("quorvane-pass");

    if (ftruncate(credential_file, 0) != 0 ||
        pwrite(credential_file, data, file_size, 0) != static_cast<ssize_t>(file_size))
        return 0;
    quorvane::ReadReport report;
    quorvane::PkeyPtr key = quorvane::load_private_key(credential_path.c_str(), passphrase.c_str(), report);
    quorvane::X509Ptr certificate =
        quorvane::load_certificate(credential_path.c_str(), quorvane::prompt_on_console, report);
    return 0;
}

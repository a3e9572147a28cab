// A passphrase in a fixed buffer the size of the libraries' password buffer, wiped
// when it goes out of scope.
#pragma once

#include <cstring>

#include <openssl/crypto.h>

#include "policy.h"

namespace quorvane {

struct PassphraseBuffer {
    char text[passphrase_capacity + 1] = {};

    PassphraseBuffer() = default;
    PassphraseBuffer(const PassphraseBuffer&) = delete;
    PassphraseBuffer& operator=(const PassphraseBuffer&) = delete;
    ~PassphraseBuffer() { wipe(); }

    void wipe() noexcept { OPENSSL_cleanse(text, sizeof text); }
};

// The length of the passphrase that reaches the decryption: the bytes up to
// the terminating NUL, cut to the libraries' buffer size.
inline std::size_t passphrase_length(const char* passphrase) noexcept
{
    const void* end = std::memchr(passphrase, '\0', passphrase_capacity);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - passphrase) : passphrase_capacity;
}

}  // namespace quorvane

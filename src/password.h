// A passphrase in a fixed buffer of the libraries' password size, wiped
// when it goes out of scope.
#pragma once

#include <cstring>

#include <openssl/crypto.h>

#include "policy.h"

namespace quorvane {

struct PasswordBuffer {
    char text[password_capacity + 1] = {};

    PasswordBuffer() = default;
    PasswordBuffer(const PasswordBuffer&) = delete;
    PasswordBuffer& operator=(const PasswordBuffer&) = delete;
    ~PasswordBuffer() { wipe(); }

    void wipe() noexcept { OPENSSL_cleanse(text, sizeof text); }
};

// The length of the password that reaches the decryption: the bytes up to
// the terminating NUL, cut to the libraries' buffer size.
inline std::size_t password_length(const char* password) noexcept
{
    const void* end = std::memchr(password, '\0', password_capacity);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - password) : password_capacity;
}

}  // namespace quorvane

// The wiped fixed-size buffer every passphrase, and every key derived from
// one, is held in; and the passphrase the size of the libraries' password
// buffer.
#pragma once

#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>

#include "policy.h"

namespace quorvane {

// Text of at most `Capacity` bytes, NUL-terminated, in a fixed buffer wiped
// when it goes out of scope: the one form every passphrase takes here, and
// every key derived from one, which is bytes rather than text.
template <std::size_t Capacity>
struct WipedText {
    char text[Capacity + 1] = {};

    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipe(); }

    void wipe() noexcept { OPENSSL_cleanse(text, sizeof text); }
    [[nodiscard]] std::size_t length() const noexcept { return std::strlen(text); }
    [[nodiscard]] unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(text); }
};

// A passphrase the size of the libraries' password buffer.
using PassphraseBuffer = WipedText<passphrase_capacity>;

// The length of the passphrase that reaches the decryption: the bytes up to
// the terminating NUL, cut to the libraries' buffer size.
inline std::size_t passphrase_length(const char* passphrase) noexcept
{
    const void* end = std::memchr(passphrase, '\0', passphrase_capacity);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - passphrase) : passphrase_capacity;
}

}  // namespace quorvane

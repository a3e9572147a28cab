// Buffers that may hold key material, wiped when they are released.
#pragma once

#include <cstddef>
#include <vector>

#include <openssl/crypto.h>

namespace quorvane {

// Bytes of the program's own.
struct WipedBytes {
    std::vector<unsigned char> bytes;

    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// A buffer OpenSSL allocated, wiped and freed with it.
struct OpensslBytes {
    unsigned char* data = nullptr;
    long length = 0;

    OpensslBytes() = default;
    OpensslBytes(const OpensslBytes&) = delete;
    OpensslBytes& operator=(const OpensslBytes&) = delete;
    ~OpensslBytes() { OPENSSL_clear_free(data, static_cast<std::size_t>(length > 0 ? length : 0)); }
};

}  // namespace quorvane

/*
 * Supplies a credential's bytes piece by piece, from a descriptor or from memory, through one
 * fixed buffer. Opening or adopting a source first closes whatever the object held. Each refill
 * then overwrites the buffer from its beginning, and `input_ended` stops further refills until a
 * new source is set.
 */
#include "credential_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quorvane {

// Can be repeated: the first call leaves the descriptor at -1 and `used` at 0, so a second closes
// and wipes nothing.
void CredentialFile::close() noexcept
{
    if (descriptor >= 0)
        static_cast<void>(::close(descriptor));
    descriptor = -1;
    OPENSSL_cleanse(buffer, used);
    start = end = used = 0;
    input_ended = true;
    text = nullptr;
    text_left = 0;
}

std::unique_ptr<CredentialFile> make_credential_file()
{
    return std::unique_ptr<CredentialFile>(new CredentialFile);  // NOLINT(modernize-make-unique)
}

void adopt_descriptor(int descriptor, CredentialFile& file)
{
    file.close();
    file.descriptor = descriptor;
    file.input_ended = descriptor < 0;
}

void adopt_text(const unsigned char* data, std::size_t length, CredentialFile& file)
{
    file.close();
    file.text = data;
    file.text_left = length;
    file.input_ended = false;
}

bool open_credential_file(const char* path, CredentialFile& file)
{
#ifdef _WIN32
    // Text mode, as the C library's "r" opens a file on Windows.
    const int descriptor = ::open(path, O_RDONLY);
#else
    int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor >= 0) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        // Non-blocking mode serves the open alone; left on, a read with no data yet would fail
        // with EAGAIN, which refill takes as the end.
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            static_cast<void>(::close(descriptor));
            descriptor = -1;
        }
    }
#endif
    // Done on failure too: -1 drops the earlier source and marks the input ended.
    adopt_descriptor(descriptor, file);
    return descriptor >= 0;
}

bool refill(CredentialFile& file)
{
    if (file.input_ended)
        return false;
    // Each read overwrites what the last one left; the rest is wiped on close.
    file.start = file.end = 0;
    if (file.text != nullptr) {
        const std::size_t piece = std::min(file.text_left, CredentialFile::buffer_size);
        std::memcpy(file.buffer, file.text, piece);
        file.text += piece;
        file.text_left -= piece;
        file.end = piece;
        file.used = std::max(file.used, file.end);
        file.input_ended = piece == 0;
        return piece > 0;
    }
    for (;;) {
        const auto count = ::read(file.descriptor, file.buffer, static_cast<unsigned>(CredentialFile::buffer_size));
        if (count > 0) {
            file.end = static_cast<std::size_t>(count);
            // A high-water mark: after reads of 65536 and then 100 bytes it stays 65536, so
            // closing also wipes the first read's tail.
            file.used = std::max(file.used, file.end);
            return true;
        }
        if (count < 0 && errno == EINTR)
            continue;
        file.input_ended = true;
        return false;
    }
}

}  // namespace quorvane

// The credential file, read through a buffer of the tool's own. The buffer
// is wiped when the file is closed, so no copy of the file's text (an
// unencrypted key, say) outlives the read that needed it, as a stdio buffer
// would.
#pragma once

#include <cstddef>
#include <memory>

namespace quorvane {

struct CredentialFile {
    static constexpr std::size_t buffer_size = std::size_t{64} * 1024;

    int descriptor = -1;
    std::size_t start = 0;  // first byte not yet consumed
    std::size_t end = 0;    // one past the last byte read
    std::size_t used = 0;   // how much of the buffer has ever held the file's bytes
    bool input_ended = false;
    const unsigned char* text = nullptr;  // text in memory read as the file, when there is no descriptor
    std::size_t text_left = 0;
    unsigned char buffer[buffer_size];

    CredentialFile() = default;
    CredentialFile(const CredentialFile&) = delete;
    CredentialFile& operator=(const CredentialFile&) = delete;
    ~CredentialFile() { close(); }

    void close() noexcept;
};

// A file not yet open. Its buffer is left uninitialised (std::make_unique
// would zero it), so that only the pages a read fills are ever touched.
std::unique_ptr<CredentialFile> make_credential_file();

// Opens `path` for reading, handed to the system unchanged. A FIFO with no
// writer does not block the open: it then reads as empty.
bool open_credential_file(const char* path, CredentialFile& file);

// Takes over an open descriptor, for input that is already open.
void adopt_descriptor(int descriptor, CredentialFile& file);

// Reads `length` bytes at `data`, which must outlive the reads, as the
// file's contents: through the same buffer, so that they are framed exactly
// as a file of those bytes.
void adopt_text(const unsigned char* data, std::size_t length, CredentialFile& file);

// Refills the buffer once the bytes in it have all been consumed. Returns
// false at the end of the input or on a read error, which ends it too.
bool refill(CredentialFile& file);

}  // namespace quorvane

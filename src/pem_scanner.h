// Finds PEM blocks in a stream exactly as OpenSSL's PEM reader (PEM_read_bio)
// frames them, line by line, but decodes only the block it stops at: a block
// passed over is checked as the reader would check it, and then forgotten,
// so memory is bounded by the block taken, not by the file.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <openssl/buffer.h>

#include "openssl_ptr.h"

namespace quorvane {

using BufMemPtr = std::unique_ptr<BUF_MEM, Releaser<BUF_MEM_free>>;

// A block as the reader returns it: its label, its header text, and its
// data decoded from base64. The data may be decrypted in place later, so it
// lives in a buffer that is wiped whenever it moves or is freed.
struct PemBlock {
    std::string label;
    std::string header;
    BufMemPtr data;
    long length = 0;
};

// Reads blocks from `stream` and stops at the first whose label `suits`.
// Returns false at the end of the input, and on a block that the reader
// would refuse (bad end line, bad base64, no data), which ends its reads too.
bool read_first_suitable_block(FILE* stream, const std::function<bool(const std::string& label)>& suits,
                               PemBlock& block);

}  // namespace quorvane

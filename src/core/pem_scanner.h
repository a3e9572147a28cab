// Finds PEM blocks in the credential file exactly as OpenSSL's PEM reader
// (PEM_read_bio) frames them, line by line, but decodes only the block it
// stops at: a block passed over is checked as the reader would check it, and
// then forgotten, so memory is bounded by the block taken, not by the file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <openssl/buffer.h>

#include "credential_file.h"
#include "openssl_ptr.h"
#include "policy.h"

namespace quorvane {

using BufMemPtr = std::unique_ptr<BUF_MEM, Releaser<BUF_MEM_free>>;

// PEM text's markers, as the application's reader matches them.
inline constexpr char pem_begin_marker[] = "-----BEGIN ";
inline constexpr char pem_end_marker[] = "-----END ";
inline constexpr char utf8_byte_order_mark[] = "\xEF\xBB\xBF";
// The reader reads a line in pieces of this many bytes, each taken as a
// line of its own.
inline constexpr std::size_t line_piece_length = 253;
// A data line after a header: this many base64 characters and a newline.
inline constexpr std::size_t pem_data_line_length = 64;

// A block as the reader returns it: where it starts, its label, its header
// text, and its data decoded from base64. The data may be decrypted in place
// later, so it lives in a buffer that is wiped whenever it moves or is freed.
struct PemBlock {
    long line = 0;  // of its "-----BEGIN " line, counted from 1
    std::string label;
    std::string header;
    BufMemPtr data;
    long length = 0;
};

enum class ScanEnd {
    block_read,       // a suitable block was read whole
    input_ended,      // no suitable block before the end of the input
    refused_block,    // a block the reader refuses (bad end line, bad base64, no data) ends its reads
    header_too_long,  // the suitable block's header passed header_limit
    out_of_memory,
};

using LabelFilter = std::function<bool(const std::string& label)>;
using BlockVisitor = std::function<void(const PemBlock& block)>;

// Reads blocks from `file` and stops at the first whose label `suits`,
// leaving it in `block`. On a refused block, `block` holds its line and
// label. `passed_over`, when given, sees each block passed over (its line,
// label and the first header_limit bytes of its header, no data).
ScanEnd read_first_suitable_block(CredentialFile& file, const LabelFilter& suits, PemBlock& block,
                                  const BlockVisitor& passed_over = {});

}  // namespace quorvane

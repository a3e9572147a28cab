// PEM text framed by the checker's own scanner, so that the companions find
// exactly the blocks Quorvane finds, on the same lines, and refuse the same
// malformed ones; the converter's repairs of damaged text (text_repair.h)
// apply on top of that framing, never instead of it.
#pragma once

#include <cstddef>
#include <functional>

#include "pem_scanner.h"

namespace quorvane {

// How many blocks the scanner frames in `data`, up to its end or to the
// first block it refuses, without keeping any block's data.
std::size_t frame_pem_text(const unsigned char* data, std::size_t length);

// Hands each block the scanner frames in `data` to `take`, whole (label,
// header and data decoded from base64), with its place among the blocks,
// from 0, and the line of its BEGIN, counted from 1, and returns how many.
// The data lives in a buffer that is wiped when it is freed; `take` must not
// keep it.
using FramedBlockTaker = std::function<void(std::size_t index, long line, const PemBlock& block)>;
std::size_t take_pem_blocks(const unsigned char* data, std::size_t length, const FramedBlockTaker& take);

}  // namespace quorvane

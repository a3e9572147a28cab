/*
 * Passes the text on byte for byte, cutting it at capacity.
 */
#include <algorithm>
#include <cstring>

#include "passphrase_platform.h"

namespace quorvane {

PhraseForm to_tool_bytes(const char* text, std::size_t length, char* out, std::size_t capacity)
{
    const std::size_t kept = std::min(length, capacity);
    std::memcpy(out, text, kept);
    // At full length this writes out[capacity], so out needs capacity + 1 bytes.
    out[kept] = '\0';
    return PhraseForm::exact;
}

}  // namespace quorvane

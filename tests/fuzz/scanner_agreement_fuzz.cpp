// Arbitrary bytes must be framed and judged alike by the block scanner's
// ways of reading a block: taken, passed over and listed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../scanner_agreement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string difference =
        quorvane::test::scanner_disagreement(std::string(reinterpret_cast<const char*>(data), size));
    if (!difference.empty()) {
        std::fprintf(stderr, "scanner and reader disagree: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}

#include "messages.h"

#include <algorithm>
#include <cstring>

namespace quorvane::message {

void write_texts(std::initializer_list<const char*> texts)
{
    // Longer than any line the tool writes; a longer text goes in pieces.
    char joined[512];
    std::size_t used = 0;
    for (const char* text : texts) {
        std::size_t length = std::strlen(text);
        for (;;) {
            const std::size_t taken = std::min(length, sizeof joined - used);
            std::memcpy(joined + used, text, taken);
            used += taken;
            text += taken;
            length -= taken;
            if (length == 0)
                break;
            static_cast<void>(std::fwrite(joined, 1, used, stderr));
            used = 0;
        }
    }
    static_cast<void>(std::fwrite(joined, 1, used, stderr));
}

}  // namespace quorvane::message

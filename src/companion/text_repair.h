// PEM text damaged on its way to the user, made readable again for the
// converter: text saved as UTF-16, lines that end in CR alone (old Mac
// editors, some web forms), blocks indented by a mail or chat client, an
// END line that runs into the next BEGIN because a file without a final
// newline was appended to, a UTF-8 byte-order mark before a BEGIN line (an
// editor's), and base64 lines longer than the 64 characters OpenSSL 0.9.8's
// reader takes (a writer that wraps at 76, or not at all). The checker reads
// none of these; only the converter's reader repairs them, and says what it
// repaired.
#pragma once

#include <cstddef>
#include <string>

#include "wiped_bytes.h"

namespace quorvane {

// What a repair changed, one bit each.
enum TextDamage : unsigned {
    damage_none = 0,
    damage_utf16 = 1U << 0U,
    damage_cr_line_ends = 1U << 1U,
    damage_indented = 1U << 2U,
    damage_joined_lines = 1U << 3U,
    damage_byte_order_mark = 1U << 4U,
    damage_long_lines = 1U << 5U,
    // Not damage, but read the same way: PEM text taken out of JSON
    // (input_reader_json.h) or YAML (input_reader_yaml.h).
    damage_json_strings = 1U << 6U,
    damage_json_base64 = 1U << 7U,
    damage_yaml_base64 = 1U << 8U,
};

// The byte order of text in UTF-16, told by its byte-order mark or, without
// one, by ASCII text with a zero byte after (little-endian) or before
// (big-endian) every character.
enum class Utf16Order { none, little_endian, big_endian };
Utf16Order utf16_order(const unsigned char* data, std::size_t length);

// Whether `text` stands anywhere in the bytes.
bool contains_text(const unsigned char* data, std::size_t length, const char* text);

// Whether the text's lines end in CR alone: it has CRs and no LF.
bool has_cr_only_line_ends(const unsigned char* data, std::size_t length);

// Repairs `data` into `repaired` when it is PEM text with any of the
// damages above, and returns what it repaired; damage_none (and `repaired`
// untouched) for undamaged text and for anything that is not PEM text (DER,
// PKCS#12). `repaired` is reserved once, so that no copy of a key is left
// behind by a growing buffer.
unsigned repair_pem_text(const unsigned char* data, std::size_t length, WipedBytes& repaired);

// "text in UTF-16 read as UTF-8, lines ending in CR alone", in the order of
// the bits.
std::string damage_description(unsigned damage);

}  // namespace quorvane

#include "input_reader_yaml.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openssl/crypto.h>
#include <yaml.h>

#include "input_reader_json.h"
#include "openssl_ptr.h"
#include "pem_base64.h"
#include "pem_scanner.h"

namespace quorvane {
namespace {

// Runs of base64 at least this long are blanked before the YAML library
// sees the text: no key's base64 reaches the library's own buffers, which
// nothing wipes. Shorter runs are the Secret's names and words.
constexpr std::size_t shortest_blanked_run = 16;

// The text with every long run of base64 characters written as 'A's: the
// same structure, at the same places. It is wiped when freed, as any text
// of the file is.
void blank_base64_runs(const unsigned char* data, std::size_t length, WipedBytes& blanked)
{
    blanked.bytes.assign(data, data + length);
    std::size_t run_start = 0;
    for (std::size_t at = 0; at <= length; ++at) {
        if (at < length && is_base64_character(data[at]))
            continue;
        if (at - run_start >= shortest_blanked_run)
            std::fill(blanked.bytes.begin() + static_cast<std::ptrdiff_t>(run_start),
                      blanked.bytes.begin() + static_cast<std::ptrdiff_t>(at), 'A');
        run_start = at + 1;
    }
}

using ParserOwner = std::unique_ptr<yaml_parser_t, Releaser<yaml_parser_delete>>;
using DocumentOwner = std::unique_ptr<yaml_document_t, Releaser<yaml_document_delete>>;

const yaml_node_t* value_of(yaml_document_t& document, const yaml_node_t& mapping, const char* key)
{
    for (const yaml_node_pair_t* pair = mapping.data.mapping.pairs.start; pair < mapping.data.mapping.pairs.top;
         ++pair) {
        const yaml_node_t* name = yaml_document_get_node(&document, pair->key);
        if (name != nullptr && name->type == YAML_SCALAR_NODE && name->data.scalar.length == std::strlen(key) &&
            std::memcmp(name->data.scalar.value, key, name->data.scalar.length) == 0)
            return yaml_document_get_node(&document, pair->value);
    }
    return nullptr;
}

bool is_scalar(const yaml_node_t* node, const char* value)
{
    return node != nullptr && node->type == YAML_SCALAR_NODE && node->data.scalar.length == std::strlen(value) &&
           std::memcmp(node->data.scalar.value, value, node->data.scalar.length) == 0;
}

// Characters counted into bytes, on from where the last count ended: the
// library counts characters, from after a byte-order mark, and gives the
// entries in the document's order, so that the text is walked once.
struct CharacterCursor {
    std::size_t index = 0;  // of the character that starts at or after `byte`
    std::size_t byte = 0;
};

CharacterCursor start_of(const WipedBytes& text)
{
    const std::size_t mark = sizeof utf8_byte_order_mark - 1;
    const bool marked = text.bytes.size() >= mark && std::memcmp(text.bytes.data(), utf8_byte_order_mark, mark) == 0;
    return {0, marked ? mark : 0};
}

// The byte where the character at `index` starts.
std::size_t byte_of_character(const WipedBytes& text, std::size_t index, CharacterCursor& cursor)
{
    if (index < cursor.index)
        cursor = start_of(text);
    for (; cursor.byte < text.bytes.size(); ++cursor.byte) {
        if ((text.bytes[cursor.byte] & 0xC0U) == 0x80U)
            continue;
        if (cursor.index == index)
            return cursor.byte;
        ++cursor.index;
    }
    return text.bytes.size();
}

// Where the scalar `node` stands in the text, if it is written there as it
// is (plain, on one line, as kubectl writes base64).
bool place_of_plain_scalar(const yaml_node_t& node, const WipedBytes& blanked, CharacterCursor& cursor,
                           std::size_t& place)
{
    if (node.type != YAML_SCALAR_NODE || node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    place = byte_of_character(blanked, node.start_mark.index, cursor);
    const std::size_t length = node.data.scalar.length;
    return blanked.bytes.size() - place >= length &&
           std::memcmp(blanked.bytes.data() + place, node.data.scalar.value, length) == 0;
}

// Flow collections nested deeper than any Secret's: the library's work
// grows with the square of their depth, so such a text is not given to it.
constexpr std::size_t deepest_flow_nesting = 64;

bool nests_within_bound(const WipedBytes& text)
{
    std::size_t depth = 0;
    for (const unsigned char byte : text.bytes) {
        if (byte == '[' || byte == '{') {
            if (++depth > deepest_flow_nesting)
                return false;
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

bool unwrap_entries(const unsigned char* data, std::size_t length, const WipedBytes& blanked, WipedBytes& pem)
{
    if (!nests_within_bound(blanked))
        return false;
    yaml_parser_t parser_state;
    if (yaml_parser_initialize(&parser_state) == 0)
        return false;
    const ParserOwner parser(&parser_state);
    yaml_parser_set_input_string(parser.get(), blanked.bytes.data(), blanked.bytes.size());
    yaml_document_t document_state;
    if (yaml_parser_load(parser.get(), &document_state) == 0)
        return false;
    const DocumentOwner document(&document_state);
    const yaml_node_t* root = yaml_document_get_root_node(document.get());
    if (root == nullptr || root->type != YAML_MAPPING_NODE || !is_scalar(value_of(*document, *root, "kind"), "Secret"))
        return false;
    const yaml_node_t* entries = value_of(*document, *root, "data");
    if (entries == nullptr || entries->type != YAML_MAPPING_NODE)
        return false;
    // Reserved once, so that no copy of a key is left behind by a growing
    // buffer: each decoded text is shorter than its base64.
    pem.bytes.reserve(length);
    bool found = false;
    CharacterCursor cursor = start_of(blanked);
    for (const yaml_node_pair_t* pair = entries->data.mapping.pairs.start; pair < entries->data.mapping.pairs.top;
         ++pair) {
        const yaml_node_t* value = yaml_document_get_node(document.get(), pair->value);
        if (value != nullptr && value->type == YAML_SCALAR_NODE && value->data.scalar.length == 0)
            continue;
        std::size_t place = 0;
        if (value == nullptr || !place_of_plain_scalar(*value, blanked, cursor, place))
            return false;
        WipedBytes decoded;
        if (!decode_base64_pem(reinterpret_cast<const char*>(data) + place, value->data.scalar.length, decoded))
            continue;
        append_pem_text(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size(), pem);
        found = true;
    }
    return found;
}

}  // namespace

bool unwrap_kubernetes_secret_yaml(const unsigned char* data, std::size_t length, WipedBytes& pem)
{
    bool found = false;
    try {
        WipedBytes blanked;
        blank_base64_runs(data, length, blanked);
        found = unwrap_entries(data, length, blanked, pem);
    } catch (const std::bad_alloc&) {
        found = false;
    }
    if (!found && !pem.bytes.empty()) {
        OPENSSL_cleanse(pem.bytes.data(), pem.bytes.size());
        pem.bytes.clear();
    }
    return found;
}

}  // namespace quorvane

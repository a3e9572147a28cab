// Credentials inside the JSON that systems hand them out in: PEM text in
// JSON strings (cfssl's gencert output, a Vault PKI response, jq's output
// taken without -r), or base64 of PEM text in them (Traefik's acme.json, a
// Kubernetes TLS Secret as kubectl prints it in JSON). The PEM text found
// is read as any other input's.
#pragma once

#include <cstddef>

#include "wiped_bytes.h"

namespace quorvane {

enum class JsonWrapping {
    none,         // not JSON, or JSON holding no PEM text
    pem_strings,  // PEM text in JSON strings
    base64_pem,   // base64 of PEM text in JSON strings
};

// The PEM text of every string of the JSON `data` that holds some, or that
// is base64 of some, in the document's order, each once, into `pem`; its
// parse and every copy it makes are held in memory that is wiped when freed.
JsonWrapping unwrap_json_pem(const unsigned char* data, std::size_t length, WipedBytes& pem);

// `text`, base64 of PEM text long enough to be a block, decoded into
// `decoded`; false for anything else. Shared with the YAML reader.
bool decode_base64_pem(const char* text, std::size_t length, WipedBytes& decoded);

// `text` appended to `pem`, ending in a newline.
void append_pem_text(const char* text, std::size_t length, WipedBytes& pem);

}  // namespace quorvane

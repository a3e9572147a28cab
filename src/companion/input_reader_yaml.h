// Credentials inside a Kubernetes TLS Secret as kubectl prints it in YAML
// (kubectl get secret NAME -o yaml): base64 of PEM text under `data`. The
// PEM text found is read as any other input's.
#pragma once

#include <cstddef>

#include "wiped_bytes.h"

namespace quorvane {

// The PEM text of every entry under `data` of the Secret in `data` that is
// base64 of some, in the document's order, into `pem`; false where the
// text is not such a Secret, or holds its entries in another form than
// kubectl's one plain line each. A build without libyaml reads none (and
// names the form with the way to get it as JSON).
bool unwrap_kubernetes_secret_yaml(const unsigned char* data, std::size_t length, WipedBytes& pem);

}  // namespace quorvane

// PKCS#12, binary or armoured, for the input reader: its MAC and its
// contents, each derivation held to its limits before it runs, and the
// password that opens it chosen among the one given, none and the empty one.
#pragma once

#include <openssl/pkcs12.h>

#include "read_progress.h"

namespace quorvane {

// A PKCS#12 container: its keys and certificates.
void read_pkcs12(Reading& reading, PKCS12* container);

}  // namespace quorvane

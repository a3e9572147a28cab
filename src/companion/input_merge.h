// Several inputs read as one, for the converter: each file's keys named
// with the file, in order, and each certificate once.
#pragma once

#include <string>
#include <unordered_set>

#include "input_contents.h"

namespace quorvane {

// The encodings of the certificates the whole holds, so that each is found
// once without comparing it with every other.
using HeldCertificates = std::unordered_set<std::string>;

// Adds the keys and certificates of `part`, the file `path`, to `whole`.
void add_part(InputContents& whole, InputContents& part, const char* path, HeldCertificates& held);

}  // namespace quorvane

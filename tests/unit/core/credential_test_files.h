// What the credentials' tests and the credential file's both use: the RSA
// key block's text, and a temporary file's path.
#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

#include "fixtures.h"
#include "test_support.h"

namespace quorvane::test {

// The RSA key block, as a text.
inline std::string key_block() { return read_text(fixture("key-only.pem")); }

inline std::filesystem::path temporary_path(const char* kind)
{
    return std::filesystem::temp_directory_path() /
           ("quorvane-" + std::string(kind) + "-" + std::to_string(::getpid()) + ".pem");
}

}  // namespace quorvane::test

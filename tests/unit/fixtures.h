#pragma once

#include <string>

namespace quorvane::test {

inline const char* const passphrase = "quorvane-pass";
inline const char* const other_passphrase = "another-pass";

inline std::string fixture(const std::string& name) { return std::string(QUORVANE_FIXTURES_DIR) + "/" + name; }

}  // namespace quorvane::test

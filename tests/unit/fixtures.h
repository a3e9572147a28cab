#pragma once

#include <cstdlib>
#include <string>

namespace quorvane::test {

inline const char* const passphrase = "quorvane-pass";
inline const char* const other_passphrase = "another-pass";

// The folder of the credential files: $QUORVANE_FIXTURES_DIR when set, a
// fresh set scripts/make-fixtures wrote, else the one the build was
// configured with. Read once, before any test changes the environment.
inline const std::string& fixtures_folder()
{
    static const std::string folder = [] {
        const char* given = std::getenv("QUORVANE_FIXTURES_DIR");
        return std::string(given != nullptr && *given != '\0' ? given : QUORVANE_FIXTURES_DIR);
    }();
    return folder;
}

inline std::string fixture(const std::string& name) { return fixtures_folder() + "/" + name; }

// The fixtures' long passphrases: printable bytes from '!' on, as
// scripts/make-fixtures writes them.
inline std::string long_passphrase(std::size_t length)
{
    std::string passphrase;
    for (std::size_t index = 0; index < length; ++index)
        passphrase += static_cast<char>(0x21 + index % 90);
    return passphrase;
}

}  // namespace quorvane::test

// Helpers the unit tests share: whole files read and written as bytes, a
// folder's entries, a main's argv, a shell command's output, the passphrase the long-passphrase
// fixtures are made with, and the banner as the checker writes it with this
// OpenSSL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <openssl/crypto.h>

#include "messages.h"

namespace quorvane::test {

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The names in `folder`, but "." and "..", sorted; none when it cannot be read.
inline std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    for (dirent* entry = directory != nullptr ? readdir(directory) : nullptr; entry != nullptr;
         entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (directory != nullptr)
        closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

// The argv a main is given for `arguments`, which it points into: one
// pointer an argument, then a null pointer.
inline std::vector<char*> argv_of(std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// The long-passphrase fixtures are encrypted with the first 1024 bytes of
// this sequence, the 1025-byte ones with its first 1025 bytes, uncut.
inline std::string long_passphrase(std::size_t length)
{
    std::string passphrase;
    for (std::size_t i = 0; i < length; ++i)
        passphrase += static_cast<char>(0x21 + i % 90);
    return passphrase;
}

// What a shell command writes on its standard output.
inline std::string shell_output(const std::string& command)
{
    std::FILE* shell = popen(command.c_str(), "r");
    if (shell == nullptr)
        return {};
    std::string read;
    for (int character; (character = std::fgetc(shell)) != EOF;)
        read += static_cast<char>(character);
    pclose(shell);
    return read;
}

// Built from the checker's own message table, for the tests of when and in
// what order it writes; messages_test holds the words to their bytes.
inline std::string banner()
{
    return std::string(message::banner_title) + message::banner_library + message::banner_notice_before +
           OpenSSL_version(OPENSSL_VERSION) + message::banner_notice_after;
}

}  // namespace quorvane::test

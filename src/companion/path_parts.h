// A path's parts, split at its last separator ('/', and on Windows '\\'
// too): its folder, as a prefix or as a path of its own, and its last name.
#pragma once

#include <string>

namespace quorvane {

// The path up to and with its last separator: "keys/" for
// "keys/privkey.pem", "" for a name alone.
std::string folder_prefix(const std::string& path);

// The folder as a path of its own: "keys" for "keys/privkey.pem", "." for a
// name alone, "/" for a name in the root.
std::string folder_of(const std::string& path);

// The last name: "privkey.pem" for "keys/privkey.pem".
std::string name_of(const std::string& path);

// Whether the path names a folder, asked of the system: a failed open does
// not tell it alike everywhere (Windows refuses to open a folder with
// "permission denied", where POSIX opens it and fails its read).
bool is_folder(const char* path);

}  // namespace quorvane

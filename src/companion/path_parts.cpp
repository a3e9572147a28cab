/*
 * Splits a path at its last separator purely as text, so that folder_prefix followed by name_of
 * gives the path back unchanged, and asks the system only in is_folder.
 */
#include "path_parts.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quorvane {
namespace {

// Where the last separator stands; npos for a name alone.
std::size_t last_separator(const std::string& path)
{
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

}  // namespace

std::string folder_prefix(const std::string& path)
{
    const std::size_t separator = last_separator(path);
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string folder_of(const std::string& path)
{
    const std::size_t separator = last_separator(path);
    if (separator == std::string::npos)
        return ".";
    // A separator at index 0 is kept as the folder: cutting before it, as for other paths, would
    // turn "/key.pem" into an empty folder.
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

std::string name_of(const std::string& path)
{
    const std::size_t separator = last_separator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool is_folder(const char* path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so a failed query has to
    // be ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

}  // namespace quorvane

// The companions' text, built in one place: printf into a string, the
// {name} filler of their sentences, lists joined as a sentence lists, text
// from a file made safe for a terminal or exact for a program, and file
// names as shell words. Nothing here has a fixed size.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// printf into a std::string.
template <typename First, typename... Rest>
std::string format(const char* pattern, First first, Rest... rest)
{
    const int length = std::snprintf(nullptr, 0, pattern, first, rest...);
    std::string result(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    static_cast<void>(std::snprintf(result.data(), result.size() + 1, pattern, first, rest...));
    return result;
}

// "A, B, C or D", with `last_separator` before the last.
std::string joined(const std::vector<std::string>& names, const char* last_separator);

// The names of the entries of `table` that `matches`, joined.
template <typename Entry, std::size_t Count, typename Name, typename Matches>
std::string list_of(const Entry (&table)[Count], Name name, const char* last_separator, Matches matches)
{
    std::vector<std::string> names;
    for (const Entry& entry : table)
        if (matches(entry))
            names.emplace_back(name(entry));
    return joined(names, last_separator);
}

template <typename Entry, std::size_t Count, typename Name>
std::string list_of(const Entry (&table)[Count], Name name, const char* last_separator)
{
    return list_of(table, name, last_separator, [](const Entry& /*entry*/) { return true; });
}

// The values of a sentence's {name} placeholders.
using Values = std::vector<std::pair<const char*, std::string>>;

// `pattern` with each {name} replaced by its value in `values`; a brace
// that names no value stays as it is.
std::string fill(const char* pattern, const Values& values);

// Text from the file (labels, cipher names) and file names may hold any
// bytes: every control character (C0, DEL, and C1 both as a raw byte and as
// UTF-8) and every byte that is not part of a UTF-8 character is shown as
// \xNN, so that none can act on a terminal.
std::string printable(const std::string& raw);

// A name exactly, in valid UTF-8: each byte that is not part of a UTF-8
// character as \xNN, and a backslash as \\, so that the bytes can be had
// back from it.
std::string exact_text(const std::string& raw);

// A file name as one word of a POSIX shell command line that the shell
// reads back as the same name: in single quotes, with ' as '\''. A name
// that starts with '-' (not "-" alone) is given as ./-name, the same file,
// so that no command takes it for an option.
std::string shell_word(const std::string& word);

// A file name as one word of a cmd.exe command line that the program run
// reads back as the same name (by the C run time's rules for its command
// line): in double quotes when it holds anything but plain characters, a
// backslash before the closing quote doubled. Windows names cannot hold a
// double quote; cmd.exe expands nothing else inside double quotes but a
// %NAME% naming a variable that is set (and !NAME! where delayed expansion
// was turned on, which it is not by default).
std::string cmd_word(const std::string& word);

// A file name as one word of a command in this platform's own shell, as the
// remedies write their commands: cmd_word on Windows, where a name that
// starts with '-' is given as .\-name, shell_word elsewhere.
std::string command_word(const std::string& word);

// Whether `text` starts with `prefix`.
inline bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A path without the extension of its last name: "keys/privkey" for
// "keys/privkey.pem"; a name that starts with its only dot keeps it.
std::string without_extension(const std::string& path);

}  // namespace quorvane

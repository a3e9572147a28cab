// The explainer's sentences and names, as its two renderings share them:
// sentences filled from patterns, text from the file made safe for a
// terminal or exact for a program, file names as shell words.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "companion_cli.h"
#include "explain.h"

namespace quorvane {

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
// reads back as the same name: in single quotes, with ' as '\''.
std::string shell_word(const std::string& word);

// A path without the extension of its last name: "keys/privkey" for
// "keys/privkey.pem"; a name that starts with its only dot keeps it.
std::string without_extension(const std::string& path);

// A count as a word ("eight").
std::string count_word(std::size_t count);

// The names both renderings give: null for a block that suits no read.
const char* role_name(BlockRole role);
const char* passphrase_name(PassphraseUse use);
const char* listing_end_name(ListingEnd end);

}  // namespace quorvane

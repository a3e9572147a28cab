// The checker's texts byte for byte, as tests/expected/checker_texts.txt
// writes them for every test that runs the checker: read from there, never
// from the checker's own message table, so that a changed text shows as a
// failure.
#pragma once

#include <cstddef>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "test_support.h"

namespace quorvane::test {

// A text of the file with its escapes, \n, \t and \\, made the bytes they stand for.
inline std::string unescaped(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        const char escaped = ++i < text.size() ? text[i] : '\0';
        if (escaped == 'n')
            bytes += '\n';
        else if (escaped == 't')
            bytes += '\t';
        else if (escaped == '\\')
            bytes += '\\';
        else
            throw std::runtime_error("unknown escape in the expected text \"" + text + "\"");
    }
    return bytes;
}

inline std::map<std::string, std::string> read_expected_texts(const std::string& path)
{
    std::map<std::string, std::string> texts;
    std::istringstream lines(read_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            throw std::runtime_error("a line with no name= in " + path + ": " + line);
        texts[line.substr(0, equals)] = unescaped(line.substr(equals + 1));
    }
    return texts;
}

inline const std::string& expected_text(const std::string& name)
{
    static const std::map<std::string, std::string> texts = read_expected_texts(QUORVANE_EXPECTED_TEXTS);
    const auto text = texts.find(name);
    if (text == texts.end())
        throw std::runtime_error("no text named " + name + " in " QUORVANE_EXPECTED_TEXTS);
    return text->second;
}

// The banner with this OpenSSL's notice as its third line.
inline std::string expected_banner()
{
    return expected_text("banner_before_notice") + OpenSSL_version(OPENSSL_VERSION) +
           expected_text("banner_after_notice");
}

}  // namespace quorvane::test

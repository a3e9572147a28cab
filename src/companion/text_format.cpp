/*
 * Turns names and raw bytes into text for sentences, terminals and command lines. printable and
 * exact_text share one escaping loop, which walks the input character by character through a
 * strict UTF-8 decoder and differs between them in what it escapes. The shell functions return a
 * plain word unchanged and quote the others by their shell's rules, and command_word picks between
 * them when compiled.
 */
#include "text_format.h"

#include <algorithm>
#include <cstring>

namespace quorvane {
namespace {

// The length of the UTF-8 character that starts at `at`: 1 for ASCII, 0 for
// a byte that starts none (a stray continuation byte, an overlong form, a
// surrogate, past U+10FFFF, or cut short). Sets `code_point`.
std::size_t utf8_character(const std::string& raw, std::size_t at, unsigned long& code_point)
{
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(raw[index]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned long smallest = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF, so
    // none of them counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1FU;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0FU;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07U;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (raw.size() - at < length)
        return 0;
    for (std::size_t index = at + 1; index < at + length; ++index) {
        if ((byte(index) & 0xC0U) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6U) | (byte(index) & 0x3FU);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // `smallest` catches the overlong forms that the lead byte does not show, such as E0 80 80,
    // which decodes to 0.
    return code_point < smallest || surrogate || code_point > 0x10FFFF ? 0 : length;
}

void append_escaped(unsigned char byte, std::string& shown)
{
    char escaped[8];
    static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\x%02X", byte));
    shown += escaped;
}

bool is_control(unsigned long code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

// `raw` with every byte outside a UTF-8 character escaped, each character
// for which `escaped` holds escaped byte by byte, and, when asked, each
// backslash doubled.
template <typename Escaped>
std::string escape(const std::string& raw, Escaped escaped, bool double_backslash)
{
    std::string shown;
    for (std::size_t index = 0; index < raw.size();) {
        unsigned long code_point = 0;
        const std::size_t length = utf8_character(raw, index, code_point);
        // Just one byte is skipped, so a good character after a broken lead survives: C3 41 gives
        // \xC3 and then A.
        if (length == 0) {
            append_escaped(static_cast<unsigned char>(raw[index++]), shown);
            continue;
        }
        if (escaped(code_point)) {
            for (std::size_t end = index + length; index < end; ++index)
                append_escaped(static_cast<unsigned char>(raw[index]), shown);
            continue;
        }
        // Doubling keeps a backslash in the name apart from one that starts an escape, so the
        // result can be reversed.
        if (double_backslash && raw[index] == '\\')
            shown += '\\';
        shown.append(raw, index, length);
        index += length;
    }
    return shown;
}

}  // namespace

std::string fill(const char* pattern, const Values& values)
{
    std::string filled;
    for (const char* at = pattern; *at != '\0';) {
        const Values::value_type* value = nullptr;
        if (*at == '{') {
            const char* close = std::strchr(at, '}');
            if (close != nullptr) {
                const std::string name(at + 1, close);
                const auto found =
                    std::find_if(values.begin(), values.end(), [&](const auto& entry) { return name == entry.first; });
                if (found != values.end()) {
                    value = &*found;
                    // Copying goes on after the closing brace, so braces inside a value are never
                    // taken for placeholders.
                    filled += value->second;
                    at = close + 1;
                }
            }
        }
        // An unmatched brace is copied alone and the scan resumes right behind it: in "{a{b}" the
        // name "a{b" is not found, but {b} is still filled.
        if (value == nullptr)
            filled += *at++;
    }
    return filled;
}

std::string printable(const std::string& raw) { return escape(raw, is_control, false); }

std::string exact_text(const std::string& raw)
{
    return escape(
        raw, [](unsigned long /*code_point*/) { return false; }, true);
}

std::string shell_word(const std::string& word)
{
    // A command would take "-cert.pem" for an option; "-" alone is the
    // standard input or output, where a command takes it so.
    if (word.size() > 1 && word.front() == '-')
        return shell_word("./" + word);
    static constexpr char plain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+=:,@%";
    // An empty word falls through to the quotes, as it would otherwise vanish from the command
    // line.
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    for (const char character : word)
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    return quoted + "'";
}

std::string cmd_word(const std::string& word)
{
    // Backslash is plain here and % is not, the reverse of shell_word.
    static constexpr char plain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./\\-+=:,@";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    const std::size_t kept = word.find_last_not_of('\\') + 1;
    return '"' + word + word.substr(kept) + '"';
}

std::string command_word(const std::string& word)
{
#ifdef _WIN32
    return cmd_word(word.size() > 1 && word[0] == '-' ? ".\\" + word : word);
#else
    return shell_word(word);
#endif
}

std::string joined(const std::vector<std::string>& names, const char* last_separator)
{
    std::string listed;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // With " or ", three names give "A, B or C"; a single name gets no separator.
        if (index > 0)
            listed += index + 1 == names.size() ? last_separator : ", ";
        listed += names[index];
    }
    return listed;
}

std::string without_extension(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    // The dot must lie beyond the name's first character, so "a.b/key" and ".pem" come back whole.
    return dot != std::string::npos && dot > name_start ? path.substr(0, dot) : path;
}

}  // namespace quorvane

#include "passphrase_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "passphrase_platform.h"
#include "text_format.h"

namespace quorvane {
namespace {

// The texts of this module, in one place. The advice on giving Quorvane a
// file's line differs by platform: a POSIX shell's "$(cat FILE)" keeps every
// byte but the last newline; on Windows, PowerShell's Get-Content drops the
// line end and reads a byte-order mark, cmd.exe's set /p drops the line end
// only.
namespace text {
constexpr const char cannot_read_file[] = "cannot read the passphrase file ";
constexpr const char standard_input[] = "(standard input)";
constexpr const char line_too_long_format[] = "%s: its first line is longer than %zu KiB; is it a passphrase file?";
#ifdef _WIN32
constexpr const char carriage_return[] =
    "warning: the passphrase file {file} ends its line in CR; the CR is left out here, as PowerShell's Get-Content "
    "and cmd.exe's set /p leave it out of the line they give Quorvane.exe";
constexpr const char utf8_mark[] =
    "warning: the passphrase file {file} starts with a UTF-8 byte-order mark; the mark is left out here, as "
    "PowerShell's Get-Content leaves it out, but cmd.exe's set /p keeps it: save the file as UTF-8 without a mark";
constexpr const char utf16[] =
    "warning: the passphrase file {file} is UTF-16 text ({order}); it is read as the text it holds, as "
    "PowerShell's Get-Content reads it, but cmd.exe's set /p cannot read it: save the file as UTF-8";
#else
constexpr const char carriage_return[] =
    "warning: the passphrase file {file} ends its line in CR (a Windows line end); the CR is left out here, but "
    "Quorvane given \"$(cat {file})\" keeps it and refuses the passphrase: save the file with Unix line ends";
constexpr const char utf8_mark[] =
    "warning: the passphrase file {file} starts with a UTF-8 byte-order mark; the mark is left out here, but "
    "Quorvane given \"$(cat {file})\" keeps it and refuses the passphrase: save the file as UTF-8 without a mark";
constexpr const char utf16[] =
    "warning: the passphrase file {file} is UTF-16 text ({order}); it is read as the text it holds, but Quorvane "
    "given \"$(cat {file})\" gets other bytes and refuses the passphrase: save the file as UTF-8 (iconv -f UTF-16 "
    "-t UTF-8)";
#endif
constexpr const char little_endian[] = "little-endian, with a byte-order mark";
constexpr const char big_endian[] = "big-endian, with a byte-order mark";
constexpr const char invalid_utf16[] = ": it starts with a UTF-16 byte-order mark but is not UTF-16 text";
constexpr const char holds_nul[] =
    ": its first line holds a NUL byte, which no command line can carry (UTF-16 text without a byte-order mark?)";
constexpr const char holds_mark[] =
    ": its first line holds a byte-order mark (U+FEFF) past its start, which no command line should carry";
constexpr const char in_file[] = "the passphrase in ";
constexpr const char typed[] = "the passphrase typed";
constexpr const char new_in_file[] = "the new passphrase in ";
constexpr const char new_typed[] = "the new passphrase typed";
constexpr const char without_form_warning[] =
    "warning: {phrase} holds characters that the system's ANSI code page has no form for: Quorvane.exe, given it "
    "on a command line, gets other characters in their place (\"?\" or a look-alike)";
constexpr const char new_without_form[] =
    "{phrase} holds characters that the system's ANSI code page has no form for: no command line can "
    "give it to Quorvane.exe; choose one without them";
constexpr const char no_terminal[] = "no terminal to ask for the new passphrase on";
constexpr const char nothing_typed[] = "no new passphrase was typed";
constexpr const char differ[] = "the two passphrases typed differ";
constexpr const char new_prompt[] = "New pass phrase:";
constexpr const char repeat_prompt[] = "Repeat the new pass phrase:";
}  // namespace text

constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

// What the phrase read is for: a new passphrase is one Quorvane must later
// be given, so a phrase it cannot be given is refused, not warned of.
enum class PhraseUse { input, new_passphrase };

std::string file_error(const char* path, int error_number)
{
    return std::string(text::cannot_read_file) + path + ": " + std::strerror(error_number);
}

std::string line_too_long(const char* path)
{
    return text::cannot_read_file + format(text::line_too_long_format, path, passphrase_line_limit / 1024);
}

enum class LineEnd { read, too_long, read_error };

enum class Encoding { plain, utf8_mark, utf16_little_endian, utf16_big_endian };

Encoding encoding_of(const unsigned char* bytes, std::size_t length)
{
    if (length >= 3 && std::memcmp(bytes, byte_order_mark, 3) == 0)
        return Encoding::utf8_mark;
    if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return Encoding::utf16_little_endian;
    if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return Encoding::utf16_big_endian;
    return Encoding::plain;
}

bool is_utf16(Encoding encoding)
{
    return encoding == Encoding::utf16_little_endian || encoding == Encoding::utf16_big_endian;
}

// The place of the first line's end among the `length` bytes read, looked
// for from `from` on: a "\n" byte, or in UTF-16 a "\n" code unit; npos while
// none has come. Neither mark starts with a "\n", so a line end found before
// the mark was whole is a plain one.
std::size_t line_end_in(const unsigned char* raw, std::size_t from, std::size_t length)
{
    const Encoding encoding = encoding_of(raw, length);
    if (is_utf16(encoding)) {
        const std::size_t newline_at = encoding == Encoding::utf16_little_endian ? 0 : 1;
        for (std::size_t at = std::max<std::size_t>(2, from & ~std::size_t{1}); at + 1 < length; at += 2)
            if (raw[at + newline_at] == '\n' && raw[at + 1 - newline_at] == 0)
                return at;
        return std::string::npos;
    }
    const void* newline = std::memchr(raw + from, '\n', length - from);
    return newline != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - raw)
                              : std::string::npos;
}

// The bytes of a first line as read, wiped; a file's are read in chunks,
// so the buffer holds one chunk more than the longest line.
constexpr std::size_t read_chunk = 4096;
using RawLine = WipedText<passphrase_line_limit + read_chunk>;

// The first line, up to passphrase_line_limit bytes of it, into `raw`, its
// length in `length`. Standard input is read a byte at a time, so that
// nothing past the line is taken from it.
LineEnd read_first_line(int descriptor, bool one_byte_at_a_time, RawLine& raw, std::size_t& length)
{
    unsigned char* bytes = raw.bytes();
    std::size_t read_so_far = 0;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        if (read_so_far > passphrase_line_limit)
            return LineEnd::too_long;
        const std::size_t wanted = one_byte_at_a_time ? 1 : read_chunk;
        const auto count = ::read(descriptor, bytes + read_so_far, static_cast<unsigned>(wanted));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return LineEnd::read_error;
        if (count == 0) {
            end = read_so_far;
            break;
        }
        const std::size_t from = read_so_far;
        read_so_far += static_cast<std::size_t>(count);
        end = line_end_in(bytes, from, read_so_far);
    }
    length = end;
    return length > passphrase_line_limit ? LineEnd::too_long : LineEnd::read;
}

// A code point as UTF-8 at `out`; its length.
std::size_t put_utf8(std::uint32_t code_point, char* out)
{
    const auto put = [&](std::size_t index, std::uint32_t value) { out[index] = static_cast<char>(value); };
    if (code_point < 0x80) {
        put(0, code_point);
        return 1;
    }
    if (code_point < 0x800) {
        put(0, 0xC0 | (code_point >> 6));
        put(1, 0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        put(0, 0xE0 | (code_point >> 12));
        put(1, 0x80 | ((code_point >> 6) & 0x3F));
        put(2, 0x80 | (code_point & 0x3F));
        return 3;
    }
    put(0, 0xF0 | (code_point >> 18));
    put(1, 0x80 | ((code_point >> 12) & 0x3F));
    put(2, 0x80 | ((code_point >> 6) & 0x3F));
    put(3, 0x80 | (code_point & 0x3F));
    return 4;
}

// UTF-16 text, its mark left out, as UTF-8 in `out`; false when it is not
// UTF-16 (an odd length, a surrogate out of its pair).
bool decode_utf16(const unsigned char* raw, std::size_t length, bool little_endian, char* out, std::size_t& written)
{
    const auto unit = [&](std::size_t at) {
        return little_endian ? std::uint32_t{raw[at]} | std::uint32_t{raw[at + 1]} << 8
                             : std::uint32_t{raw[at]} << 8 | std::uint32_t{raw[at + 1]};
    };
    written = 0;
    if (length % 2 != 0)
        return false;
    for (std::size_t at = 2; at < length; at += 2) {
        std::uint32_t code_point = unit(at);
        if (code_point >= 0xDC00 && code_point < 0xE000)
            return false;
        if (code_point >= 0xD800 && code_point < 0xDC00) {
            if (at + 2 >= length)
                return false;
            const std::uint32_t low = unit(at + 2);
            if (low < 0xDC00 || low >= 0xE000)
                return false;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        written += put_utf8(code_point, out + written);
    }
    return true;
}

// A first line as text: a UTF-8 mark left out, UTF-16 as UTF-8. UTF-16
// takes at most three bytes of UTF-8 for two of its own.
using DecodedLine = WipedText<passphrase_line_limit / 2 * 3>;

struct Decoding {
    Encoding encoding = Encoding::plain;
    std::size_t length = 0;
    bool decoded = true;
};

Decoding decode_line(const RawLine& raw, std::size_t length, DecodedLine& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.text);
    Decoding decoding;
    decoding.encoding = encoding_of(bytes, length);
    if (is_utf16(decoding.encoding)) {
        decoding.decoded =
            decode_utf16(bytes, length, decoding.encoding == Encoding::utf16_little_endian, out.text, decoding.length);
        return decoding;
    }
    const std::size_t skipped = decoding.encoding == Encoding::utf8_mark ? 3 : 0;
    decoding.length = length - skipped;
    std::memcpy(out.text, raw.text + skipped, decoding.length);
    return decoding;
}

// The warning for the mark or the UTF-16 read, if any.
void report_encoding(const Companion& companion, Encoding encoding, const char* name)
{
    if (encoding == Encoding::utf8_mark)
        report_error(companion, fill(text::utf8_mark, {{"file", name}}));
    if (is_utf16(encoding))
        report_error(companion,
                     fill(text::utf16, {{"file", name},
                                        {"order", encoding == Encoding::utf16_little_endian ? text::little_endian
                                                                                            : text::big_endian}}));
}

bool holds_mark(const char* text, std::size_t length)
{
    return std::search(text, text + length, byte_order_mark, byte_order_mark + 3) != text + length;
}

// Whether Quorvane could be given every character of `text`.
PhraseForm tool_form_of(const char* text, std::size_t length)
{
    const auto scratch = std::make_unique<PassphraseBuffer>();
    return to_tool_bytes(text, length, scratch->text, passphrase_capacity);
}

// The first line of `path` into `out`, which holds capacity + 1 bytes; the
// warnings written as the companion's lines.
StepEnd take_first_line(const Companion& companion, const char* path, PhraseUse use, char* out, std::size_t capacity)
{
    OPENSSL_cleanse(out, capacity + 1);
    const bool from_standard_input = std::strcmp(path, "-") == 0;
    const char* name = from_standard_input ? text::standard_input : path;
#ifdef _WIN32
    const int descriptor = from_standard_input ? _fileno(stdin) : ::open(path, O_RDONLY | O_BINARY);
#else
    const int descriptor = from_standard_input ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
#endif
    if (descriptor < 0)
        return Failure{companion.usage_status, file_error(path, errno)};
    const auto raw = std::make_unique<RawLine>();
    std::size_t length = 0;
#ifdef _WIN32
    // Standard input in text mode would end at a Ctrl-Z byte and drop CRs,
    // which UTF-16 text holds inside its characters.
    const int mode = from_standard_input ? _setmode(descriptor, _O_BINARY) : -1;
#endif
    errno = 0;
    const LineEnd end = read_first_line(descriptor, from_standard_input, *raw, length);
    const int saved = errno;
#ifdef _WIN32
    if (mode != -1)
        static_cast<void>(_setmode(descriptor, mode));
#endif
    if (!from_standard_input)
        static_cast<void>(::close(descriptor));
    if (end != LineEnd::read)
        return Failure{companion.usage_status,
                       end == LineEnd::too_long ? line_too_long(name) : file_error(name, saved != 0 ? saved : EIO)};

    const auto decoded = std::make_unique<DecodedLine>();
    Decoding decoding = decode_line(*raw, length, *decoded);
    raw->wipe();
    const std::string cannot_read = text::cannot_read_file + std::string(name);
    if (!decoding.decoded)
        return Failure{companion.usage_status, cannot_read + text::invalid_utf16};
    // Only a "\r" right before the "\n" (or the end) belongs to the line
    // end; past the password size Quorvane never takes it.
    const bool carriage_return = decoding.length > 0 && decoded->text[decoding.length - 1] == '\r';
    if (carriage_return)
        --decoding.length;
    if (std::memchr(decoded->text, '\0', decoding.length) != nullptr)
        return Failure{companion.usage_status, cannot_read + text::holds_nul};
    if (holds_mark(decoded->text, decoding.length))
        return Failure{companion.usage_status, cannot_read + text::holds_mark};
    // A new passphrase is kept as Quorvane will be given it; the inputs'
    // passphrase as the text it is, which PKCS#12 and PKCS#8 take, cut into
    // Quorvane's form where the check needs it (cut_into).
    PhraseForm form = PhraseForm::exact;
    if (use == PhraseUse::new_passphrase) {
        form = to_tool_bytes(decoded->text, decoding.length, out, capacity);
    } else {
        form = tool_form_of(decoded->text, decoding.length);
        std::memcpy(out, decoded->text, std::min(decoding.length, capacity));
    }
    if (form == PhraseForm::without_form && use == PhraseUse::new_passphrase) {
        OPENSSL_cleanse(out, capacity + 1);
        return Failure{companion.usage_status,
                       fill(text::new_without_form, {{"phrase", text::new_in_file + std::string(name)}})};
    }
    report_encoding(companion, decoding.encoding, name);
    if (carriage_return && decoding.length < capacity)
        report_error(companion, fill(text::carriage_return, {{"file", name}}));
    if (form == PhraseForm::without_form)
        report_error(companion, fill(text::without_form_warning, {{"phrase", text::in_file + std::string(name)}}));
    return std::nullopt;
}

// Asks on the terminal, for the passphrase of the inputs: kept as typed,
// as one from a file is.
bool ask_for_input(const Companion& companion, const char* prompt, char* phrase, std::size_t capacity)
{
    OPENSSL_cleanse(phrase, capacity + 1);
    if (!read_terminal_phrase(prompt, phrase, capacity))
        return false;
    if (tool_form_of(phrase, std::strlen(phrase)) == PhraseForm::without_form)
        report_error(companion, fill(text::without_form_warning, {{"phrase", text::typed}}));
    return true;
}

// Asks on the terminal for a new passphrase, kept as Quorvane will be given
// it: one it can be given, or none.
StepEnd ask_for_new(const Companion& companion, const char* prompt, PassphraseBuffer& phrase)
{
    phrase.wipe();
    PassphraseBuffer typed;
    if (!read_terminal_phrase(prompt, typed.text, passphrase_capacity))
        return Failure{companion.trouble_status, text::nothing_typed};
    if (to_tool_bytes(typed.text, typed.length(), phrase.text, passphrase_capacity) == PhraseForm::without_form) {
        phrase.wipe();
        return Failure{companion.trouble_status, fill(text::new_without_form, {{"phrase", text::new_typed}})};
    }
    return std::nullopt;
}

}  // namespace

StepEnd set_up_passphrase(const Companion& companion, const char* path, PassphraseSource& source)
{
    source.state = PassphraseState::not_asked;
    if (path == nullptr) {
        source.ask = [asking = &companion](const char* prompt, char* phrase, std::size_t capacity) {
            return ask_for_input(*asking, prompt, phrase, capacity);
        };
        return std::nullopt;
    }
    StepEnd failure = take_first_line(companion, path, PhraseUse::input, source.phrase.text, passphrase_line_limit);
    if (!failure) {
        source.state = PassphraseState::from_file;
        source.file = path;
    }
    return failure;
}

StepEnd take_passphrase_file(const Companion& companion, const char* path, PassphraseBuffer& out)
{
    return take_first_line(companion, path, PhraseUse::new_passphrase, out.text, passphrase_capacity);
}

void cut_into(const WholePassphrase& whole, PassphraseBuffer& out)
{
    out.wipe();
    static_cast<void>(to_tool_bytes(whole.text, whole.length(), out.text, passphrase_capacity));
}

bool cut_differs(const WholePassphrase& whole, PassphraseBuffer& out)
{
    cut_into(whole, out);
    const std::size_t length = whole.length();
    return out.length() != length || std::memcmp(out.text, whole.text, length) != 0;
}

bool obtain_passphrase(PassphraseSource& source, const char* prompt)
{
    if (source.state == PassphraseState::not_asked) {
        // Typed, it is held to the libraries' password size, as the tool's
        // own prompt holds it.
        const bool typed = source.ask && source.ask(prompt, source.phrase.text, passphrase_capacity);
        if (!typed)
            source.phrase.wipe();
        source.state = typed ? PassphraseState::typed : PassphraseState::unavailable;
    }
    return passphrase_known(source);
}

StepEnd ask_new_on_terminal(const Companion& companion, PassphraseBuffer& out)
{
    if (!terminal_available())
        return Failure{companion.trouble_status, text::no_terminal};
    PassphraseBuffer repeated;
    StepEnd failure = ask_for_new(companion, text::new_prompt, out);
    if (!failure)
        failure = ask_for_new(companion, text::repeat_prompt, repeated);
    if (failure) {
        out.wipe();
        return failure;
    }
    // Both buffers start zeroed, so comparing them whole compares the texts.
    if (CRYPTO_memcmp(out.text, repeated.text, sizeof out.text) != 0) {
        out.wipe();
        return Failure{companion.trouble_status, text::differ};
    }
    return std::nullopt;
}

}  // namespace quorvane

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "passphrase_platform.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// The system's ANSI code page, in which Quorvane.exe, which has no code page
// of its own, receives its arguments. The companions run under UTF-8 (their
// manifest's code page), so GetACP names theirs, not the tool's; the
// system's is the one the registry holds.
UINT tool_code_page()
{
    wchar_t value[16] = {};
    DWORD size = sizeof value - sizeof value[0];
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"ACP", RRF_RT_REG_SZ,
                     nullptr, value, &size) != ERROR_SUCCESS)
        return GetACP();
    const unsigned long page = std::wcstoul(value, nullptr, 10);
    return page != 0 ? static_cast<UINT>(page) : GetACP();
}

void copy_cut(const char* bytes, std::size_t length, char* out, std::size_t capacity)
{
    const std::size_t kept = std::min(length, capacity);
    std::memcpy(out, bytes, kept);
    out[kept] = '\0';
}

}  // namespace

// The command line reaches a program as UTF-16; the C run time's argv is
// that text converted to the ANSI code page as Windows converts it: a
// character without a form there becomes a look-alike or "?". Text that is
// not UTF-8 was written in the ANSI code page already ("ANSI" in Notepad).
PhraseForm to_tool_bytes(const char* text, std::size_t length, char* out, std::size_t capacity)
{
    const UINT page = tool_code_page();
    const int text_length = static_cast<int>(length);
    const int unit_count =
        length == 0 ? 0 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, text_length, nullptr, 0);
    if (unit_count <= 0 || page == CP_UTF8) {
        copy_cut(text, length, out, capacity);
        return PhraseForm::exact;
    }
    WipedBytes wide;
    wide.bytes.resize(static_cast<std::size_t>(unit_count) * sizeof(wchar_t));
    auto* units = reinterpret_cast<wchar_t*>(wide.bytes.data());
    static_cast<void>(MultiByteToWideChar(CP_UTF8, 0, text, text_length, units, unit_count));
    BOOL without_form = FALSE;
    static_cast<void>(
        WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, units, unit_count, nullptr, 0, nullptr, &without_form));
    const int byte_count = WideCharToMultiByte(page, 0, units, unit_count, nullptr, 0, nullptr, nullptr);
    WipedBytes bytes;
    bytes.bytes.resize(static_cast<std::size_t>(std::max(byte_count, 1)));
    auto* converted = reinterpret_cast<char*>(bytes.bytes.data());
    const int written = WideCharToMultiByte(page, 0, units, unit_count, converted, byte_count, nullptr, nullptr);
    copy_cut(converted, static_cast<std::size_t>(std::max(written, 0)), out, capacity);
    return without_form != FALSE ? PhraseForm::without_form : PhraseForm::exact;
}

}  // namespace quorvane

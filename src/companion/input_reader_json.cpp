#include "input_reader_json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "openssl_ptr.h"
#include "pem_base64.h"
#include "pem_scanner.h"

namespace quorvane {
namespace {

// Memory of the parse, which holds the key's text: wiped when freed.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    explicit WipingAllocator(const WipingAllocator<U>& /*other*/)
    {
    }

    T* allocate(std::size_t count)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }

    void deallocate(T* memory, std::size_t count) noexcept
    {
        OPENSSL_cleanse(memory, count * sizeof(T));
        ::operator delete(memory);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>& /*other*/) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U>& /*other*/) const
    {
        return false;
    }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                       std::uint64_t, double, WipingAllocator>;

bool holds_pem(const char* text, std::size_t length)
{
    return std::search(text, text + length, pem_begin_marker, pem_begin_marker + sizeof pem_begin_marker - 1) !=
           text + length;
}

}  // namespace

bool decode_base64_pem(const char* text, std::size_t length, WipedBytes& decoded)
{
    constexpr std::size_t shortest = 32;
    if (length < shortest || length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return false;
    const auto alphabet = [](char byte) {
        return is_base64_character(static_cast<unsigned char>(byte)) || byte == '\n' || byte == '\r';
    };
    if (!std::all_of(text, text + length, alphabet))
        return false;
    const EncodeCtxPtr decoder(EVP_ENCODE_CTX_new());
    if (!decoder)
        return false;
    decoded.bytes.resize(length / 4 * 3 + 3);
    int written = 0;
    int tail = 0;
    EVP_DecodeInit(decoder.get());
    const auto* from = reinterpret_cast<const unsigned char*>(text);
    if (EVP_DecodeUpdate(decoder.get(), decoded.bytes.data(), &written, from, static_cast<int>(length)) < 0 ||
        EVP_DecodeFinal(decoder.get(), decoded.bytes.data() + written, &tail) < 0)
        return false;
    decoded.bytes.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return holds_pem(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size());
}

void append_pem_text(const char* text, std::size_t length, WipedBytes& pem)
{
    pem.bytes.insert(pem.bytes.end(), text, text + length);
    if (length > 0 && text[length - 1] != '\n')
        pem.bytes.push_back('\n');
}

JsonWrapping unwrap_json_pem(const unsigned char* data, std::size_t length, WipedBytes& pem)
{
    const auto* first = reinterpret_cast<const char*>(data);
    const char* start = std::find_if(
        first, first + length, [](char byte) { return byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n'; });
    if (start == first + length || (*start != '{' && *start != '[' && *start != '"'))
        return JsonWrapping::none;
    JsonWrapping found = JsonWrapping::none;
    try {
        const WipedJson document = WipedJson::parse(start, first + length, nullptr, false);
        if (document.is_discarded())
            return JsonWrapping::none;
        // Every string, in the document's order, each text once (Vault's
        // issuing_ca is in its ca_chain too); walked with a stack of its own.
        std::vector<const WipedJson*> pending = {&document};
        // Reserved once, so that no copy of a key is left behind by a growing
        // buffer: each text found, with a newline, is no longer than the
        // JSON string it came from. The texts taken are views into it.
        pem.bytes.reserve(length);
        std::unordered_set<std::string_view> taken;
        while (!pending.empty()) {
            const WipedJson* value = pending.back();
            pending.pop_back();
            if (value->is_structured()) {
                const std::size_t before = pending.size();
                for (const WipedJson& element : *value)
                    pending.push_back(&element);
                std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(before), pending.end());
                continue;
            }
            if (!value->is_string())
                continue;
            const auto& text = value->get_ref<const WipedString&>();
            WipedBytes decoded;
            const bool base64 =
                !holds_pem(text.data(), text.size()) && decode_base64_pem(text.data(), text.size(), decoded);
            if (!base64 && !holds_pem(text.data(), text.size()))
                continue;
            const char* pem_text = base64 ? reinterpret_cast<const char*>(decoded.bytes.data()) : text.data();
            const std::size_t pem_length = base64 ? decoded.bytes.size() : text.size();
            if (taken.count(std::string_view(pem_text, pem_length)) > 0)
                continue;
            if (pem.bytes.size() + pem_length + 1 > pem.bytes.capacity())
                return JsonWrapping::none;
            const std::size_t at = pem.bytes.size();
            append_pem_text(pem_text, pem_length, pem);
            taken.insert(std::string_view(reinterpret_cast<const char*>(pem.bytes.data()) + at, pem_length));
            if (base64 || found == JsonWrapping::none)
                found = base64 ? JsonWrapping::base64_pem : JsonWrapping::pem_strings;
        }
    } catch (const std::bad_alloc&) {
        return JsonWrapping::none;
    }
    return found;
}

}  // namespace quorvane

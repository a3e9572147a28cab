#include "fallback_cipher.h"

#include <botan/ffi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace quorvane {
namespace {

// Botan, through its C interface, for IDEA-CBC: loaded only when a key block
// needs it, so the common run never pays for it. Botan has no FIPS switch
// that the environment or a file under /etc could turn on, so nothing
// outside the tool can change what it decrypts. The library's name comes
// from the build.
constexpr char botan_library[] = QUORVANE_BOTAN_LIBRARY;
constexpr char idea_cbc[] = "IDEA/CBC/NoPadding";
constexpr int idea_block_length = 8;
constexpr int idea_key_length = 16;

struct BotanCipherApi {
    decltype(&botan_cipher_init) init = nullptr;
    decltype(&botan_cipher_set_key) set_key = nullptr;
    decltype(&botan_cipher_start) start = nullptr;
    decltype(&botan_cipher_update) update = nullptr;
    decltype(&botan_cipher_destroy) destroy = nullptr;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// The library stays loaded for the rest of the process once it has been.
// Its own imports (of the C++ run time and the libraries it links) are
// bound as they are first called: binding them all at load costs a quarter
// of the whole check, for the few the five functions used here reach. A
// library whose imports its installed dependencies lack, which Debian's
// package dependencies rule out, would then end the process at the call.
const BotanCipherApi* botan_cipher_api()
{
    static const BotanCipherApi* const api = []() -> const BotanCipherApi* {
        void* library = dlopen(botan_library, RTLD_LAZY | RTLD_LOCAL);
        static BotanCipherApi loaded;
        if (library == nullptr || !resolve(library, "botan_cipher_init", loaded.init) ||
            !resolve(library, "botan_cipher_set_key", loaded.set_key) ||
            !resolve(library, "botan_cipher_start", loaded.start) ||
            !resolve(library, "botan_cipher_update", loaded.update) ||
            !resolve(library, "botan_cipher_destroy", loaded.destroy))
            return nullptr;
        return &loaded;
    }();
    return api;
}

// The final-block check of EVP_DecryptFinal: 1 to 8 bytes, each holding the count.
bool strip_block_padding(const unsigned char* data, long& length)
{
    const unsigned char count = data[length - 1];
    if (count == 0 || count > idea_block_length)
        return false;
    for (long i = length - count; i < length; ++i)
        if (data[i] != count)
            return false;
    length -= count;
    return true;
}

// One pass of IDEA-CBC over whole blocks, in place, in the direction `flags` gives.
FallbackResult idea_cbc_run(std::uint32_t flags, const unsigned char* key, const unsigned char* iv, unsigned char* data,
                            long length)
{
    const BotanCipherApi* api = botan_cipher_api();
    if (api == nullptr)
        return FallbackResult::unavailable;
    if (length <= 0 || length % idea_block_length != 0)
        return FallbackResult::failed;
    botan_cipher_t handle = nullptr;
    if (api->init(&handle, idea_cbc, flags) != 0)
        return FallbackResult::unavailable;
    const std::unique_ptr<botan_cipher_struct, decltype(api->destroy)> cipher(handle, api->destroy);
    const auto size = static_cast<size_t>(length);
    size_t written = 0;
    size_t consumed = 0;
    const bool run =
        api->set_key(handle, key, idea_key_length) == 0 && api->start(handle, iv, idea_block_length) == 0 &&
        api->update(handle, BOTAN_CIPHER_UPDATE_FLAG_FINAL, data, size, &written, data, size, &consumed) == 0 &&
        written == size && consumed == size;
    return run ? FallbackResult::done : FallbackResult::failed;
}

FallbackResult idea_cbc_decrypt(const unsigned char* key, const unsigned char* iv, unsigned char* data, long& length)
{
    const FallbackResult result = idea_cbc_run(BOTAN_CIPHER_INIT_FLAG_DECRYPT, key, iv, data, length);
    if (result == FallbackResult::done && !strip_block_padding(data, length))
        return FallbackResult::failed;
    return result;
}

// EVP_EncryptFinal's padding: 1 to 8 bytes, each holding the count.
FallbackResult idea_cbc_encrypt(const unsigned char* key, const unsigned char* iv, unsigned char* data, long& length)
{
    if (length < 0)
        return FallbackResult::failed;
    const long count = idea_block_length - length % idea_block_length;
    std::memset(data + length, static_cast<int>(count), static_cast<std::size_t>(count));
    length += count;
    return idea_cbc_run(BOTAN_CIPHER_INIT_FLAG_ENCRYPT, key, iv, data, length);
}

}  // namespace

bool fallback_available(Fallback fallback) { return fallback == Fallback::idea_cbc && botan_cipher_api() != nullptr; }

FallbackResult fallback_decrypt(Fallback fallback, const unsigned char* key, const unsigned char* iv,
                                unsigned char* data, long& length)
{
    switch (fallback) {
    case Fallback::idea_cbc:
        return idea_cbc_decrypt(key, iv, data, length);
    case Fallback::none:
        break;
    }
    return FallbackResult::unavailable;
}

FallbackResult fallback_encrypt(Fallback fallback, const unsigned char* key, const unsigned char* iv,
                                unsigned char* data, long& length)
{
    switch (fallback) {
    case Fallback::idea_cbc:
        return idea_cbc_encrypt(key, iv, data, length);
    case Fallback::none:
        break;
    }
    return FallbackResult::unavailable;
}

}  // namespace quorvane

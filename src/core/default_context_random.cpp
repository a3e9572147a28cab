#include "default_context_random.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace quorvane {
namespace {

constexpr char provider_name[] = "quorvane-random";
constexpr char generator_name[] = "QUORVANE-RANDOM";

// The context the bytes come from; set once, before the provider loads.
OSSL_LIB_CTX* random_source = nullptr;

// OpenSSL makes three generators of the chosen kind in the default context
// (seed, primary, private), chained by their parents. Each is the same
// stateless draw from the source, so each needs no state of its own.
int generator_state = 0;

void* new_generator(void* /*provider_context*/, void* /*parent*/, const OSSL_DISPATCH* /*parent_calls*/)
{
    return &generator_state;
}

void free_generator(void* /*generator*/) {}

int instantiate(void* /*generator*/, unsigned int /*strength*/, int /*prediction_resistance*/,
                const unsigned char* /*personalisation*/, size_t /*personalisation_length*/,
                const OSSL_PARAM /*params*/[])
{
    return 1;
}

int uninstantiate(void* /*generator*/) { return 1; }

int generate(void* /*generator*/, unsigned char* out, size_t length, unsigned int strength,
             int /*prediction_resistance*/, const unsigned char* /*additional*/, size_t /*additional_length*/)
{
    return RAND_priv_bytes_ex(random_source, out, length, strength);
}

// The draw is made under the source's own lock.
int enable_locking(void* /*generator*/) { return 1; }
int lock(void* /*generator*/) { return 1; }
void unlock(void* /*generator*/) {}

// What the library asks of every generator before it draws: its state, its
// strength and the most one request may ask for.
constexpr unsigned int generator_strength = 256;
constexpr size_t largest_request = size_t{1} << 16;

const OSSL_PARAM* gettable_parameters(void* /*generator*/, void* /*provider_context*/)
{
    static const OSSL_PARAM gettable[] = {
        OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
        OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
        OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
        OSSL_PARAM_END,
    };
    return gettable;
}

int get_parameters(void* /*generator*/, OSSL_PARAM params[])
{
    OSSL_PARAM* found = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (found != nullptr && OSSL_PARAM_set_int(found, EVP_RAND_STATE_READY) != 1)
        return 0;
    found = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (found != nullptr && OSSL_PARAM_set_uint(found, generator_strength) != 1)
        return 0;
    found = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    return found == nullptr || OSSL_PARAM_set_size_t(found, largest_request) == 1;
}

// The provider interface stores every function under one pointer type.
template <typename Function>
void (*dispatched(Function* function))()
{
    return reinterpret_cast<void (*)()>(function);
}

const OSSL_DISPATCH generator_functions[] = {
    {OSSL_FUNC_RAND_NEWCTX, dispatched(new_generator)},
    {OSSL_FUNC_RAND_FREECTX, dispatched(free_generator)},
    {OSSL_FUNC_RAND_INSTANTIATE, dispatched(instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, dispatched(uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, dispatched(generate)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, dispatched(enable_locking)},
    {OSSL_FUNC_RAND_LOCK, dispatched(lock)},
    {OSSL_FUNC_RAND_UNLOCK, dispatched(unlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, dispatched(gettable_parameters)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, dispatched(get_parameters)},
    {0, nullptr},
};

const OSSL_ALGORITHM generators[] = {
    {generator_name, "provider=quorvane-random", generator_functions, "random bytes from the checker's context"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* query_operation(void* /*provider_context*/, int operation, int* no_cache)
{
    *no_cache = 0;
    return operation == OSSL_OP_RAND ? generators : nullptr;
}

const OSSL_DISPATCH provider_functions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, dispatched(query_operation)},
    {0, nullptr},
};

int initialise_provider(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*core*/, const OSSL_DISPATCH** out,
                        void** provider_context)
{
    *out = provider_functions;
    *provider_context = &generator_state;
    return 1;
}

}  // namespace

OSSL_PROVIDER* provide_default_context_random(OSSL_LIB_CTX* source)
{
    random_source = source;
    if (OSSL_PROVIDER_add_builtin(nullptr, provider_name, initialise_provider) != 1)
        return nullptr;
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, provider_name);
    if (provider == nullptr)
        return nullptr;
    if (RAND_set_DRBG_type(nullptr, generator_name, nullptr, nullptr, nullptr) != 1 ||
        RAND_set_seed_source_type(nullptr, generator_name, nullptr) != 1) {
        OSSL_PROVIDER_unload(provider);
        return nullptr;
    }
    return provider;
}

}  // namespace quorvane

// The input reader's texts, in one place: the line that ends a read and
// the clause that says why one key was passed over, for each error; a
// key's description.
#include <cstring>
#include <iterator>
#include <string>

#include "derivation_limits.h"
#include "enum_table.h"
#include "input_contents.h"
#include "policy.h"
#include "shared_texts.h"
#include "text_format.h"

namespace quorvane {
namespace {

namespace text {
constexpr char key_format[] = "%s %d-bit";
}  // namespace text

// In the error lines, {input} stands for the file, {system_error} for the
// system's own words for its error, {limit_mib} for input_limit in MiB,
// {cipher}, {counted} and {iterations} for the failure's values, and
// {limit} and {scrypt_limit} for the derivation limits.
struct ErrorText {
    // Read only by the static_assert below, which checks the table's order; the lookups go by a
    // row's position and never search for the cause.
    InputError cause;
    // Passed through fill by input_error_line, so it may hold names in braces.
    const char* line;    // the whole line, for a read that ended
    // Returned as it stands by key_failure_clause, with no fill: a name in braces would reach the
    // reader unreplaced, so rows with a shared text name the constant itself here.
    const char* clause;  // why one key was passed over
};

// Indexed by the number of the InputError, so a row's place is its key. The empty row for `none`
// holds place 0; without it each later cause would get its neighbour's text. A new error needs its
// row at the same place as in the enum.
constexpr ErrorText error_texts[] = {
    {InputError::none, "", ""},
    {InputError::cannot_read, "cannot read {input}: {system_error}", "cannot be read"},
    {InputError::too_large,
     "cannot read {input}: it is larger than {limit_mib} MiB, far more than a key and its "
     "certificates take",
     "too large"},
    {InputError::not_credentials, "{input} holds nothing OpenSSL can read as a key (PEM, DER or PKCS#12)", "not a key"},
    {InputError::too_many_iterations,
     "refusing {input}: its {counted} asks for {iterations} iterations, above the limit of {limit} that no "
     "program's files reach",
     "it asks for more iterations than any program's files do"},
    {InputError::unusable_iteration_count,
     "refusing {input}: its {counted} gives an iteration count that is not a positive number",
     "its iteration count is not a positive number"},
    {InputError::scrypt_too_costly,
     "refusing {input}: its {counted} asks for scrypt with N*r*p = {iterations}, above the limit of {scrypt_limit} "
     "that no program's files reach",
     "it asks for a costlier scrypt than any program's files do"},
    {InputError::too_much_work,
     "refusing {input}: its keys ask for more than {iterations} iterations in all, more than a file of a few keys "
     "takes",
     "the keys before it took all the work the inputs are given"},
    {InputError::not_tried, "{input}: a key was not tried", "an earlier key with its certificate is taken"},
    {InputError::passphrase_needed, "{input} needs a passphrase: give --passphrase-file, or run on a terminal",
     "it needs a passphrase"},
    {InputError::wrong_passphrase, "cannot open the key in {input}: {wrong_passphrase_or_damage}",
     shared_text::wrong_passphrase_or_damage},
    {InputError::wrong_pkcs12_passphrase, "cannot open {input}: wrong passphrase", "wrong passphrase"},
    {InputError::pkcs12_mac_unsupported, "cannot open {input}: {pbmac1_unchecked}", shared_text::pbmac1_unchecked},
    {InputError::pkcs12_unreadable,
     "cannot decrypt the contents of {input}: it may need an algorithm this OpenSSL lacks",
     "it does not decrypt: it may need an algorithm this OpenSSL lacks"},
    {InputError::key_unreadable, "cannot read the key in {input}", "it does not decode"},
    {InputError::bad_encryption_header, "cannot read the encryption header of the key in {input}",
     "its encryption header cannot be read"},
    {InputError::cipher_unavailable,
     "the key in {input} is encrypted with {cipher}, which this OpenSSL cannot "
     "decrypt",
     "encrypted with a cipher this OpenSSL cannot decrypt"},
    {InputError::no_key, "{input} holds no private key", "no key"},
};

// Stops the build when a row is out of step with the enum. `no_key` is named as the last error, so
// an error added after it has to be named here instead.
static_assert(in_enum_order(error_texts, InputError::no_key, [](const ErrorText& entry) { return entry.cause; }),
              "one text per error, in the order of the errors");

}  // namespace

// Picks the line by the failure's cause and fills it in. All the values are prepared whatever the
// cause; a line takes those it names.
std::string input_error_line(const InputFailure& failure, const char* path)
{
    // The fields a cause leaves unset become empty texts: a zero system_error is not put into
    // words, and a null `counted` is not passed on. The shift turns bytes into whole MiB, rounding
    // down: 1048576 gives 1. `iterations` is worded by cause: a count, a total exceeded, or
    // scrypt's N*r*p, where 16384, 8 and 1 give 131072.
    const Values values = with_shared_texts({
        {"input", path},
        {"system_error", failure.system_error != 0 ? std::strerror(failure.system_error) : ""},
        {"limit_mib", std::to_string(input_limit >> 20)},
        {"cipher", failure.cipher},
        {"counted", failure.counted != nullptr ? failure.counted : ""},
        {"iterations", std::to_string(failure.iterations)},
        {"scrypt_limit", std::to_string(scrypt_cost_limit)},
        {"limit", std::to_string(iteration_limit)},
    });
    return fill(error_texts[static_cast<std::size_t>(failure.cause)].line, values);
}

// The text is a constant of the program: the caller neither frees it nor needs to copy it. `none`
// gives an empty text, not null.
const char* key_failure_clause(InputError cause) { return error_texts[static_cast<std::size_t>(cause)].clause; }

std::string key_description(const EVP_PKEY* key)
{
    // Null for a key of no accepted algorithm; OpenSSL's own name for the key's type then takes
    // its place, so such a key is still described, as in "EC 256-bit".
    const char* algorithm = accepted_algorithm(key);
    return format(text::key_format, algorithm != nullptr ? algorithm : EVP_PKEY_get0_type_name(key),
                  EVP_PKEY_get_bits(key));
}

std::string certificate_subject(const X509* certificate)
{
    // Given no buffer, OpenSSL allocates the line, which the owner frees on return, after the text
    // is copied into the result. A null line, as when that allocation fails, gives an empty
    // string. The name itself still belongs to the certificate and is not freed here.
    const OpensslTextPtr line(X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0));
    return line ? line.get() : std::string();
}

}  // namespace quorvane

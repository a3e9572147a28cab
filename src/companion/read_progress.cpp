/*
 * Adds certificates and keys to the input being read and decides whether a protected key is worth
 * its derivation. Certificates leave their public key's identity in the shared budget when one
 * usable key is enough. A fit key that matches one sets answer_known, and worth_trying then notes
 * later keys as not tried. The match looks at certificates already added, so a key added before
 * its certificate does not end the search. spend draws on the same budget.
 */
#include "read_progress.h"

#include <utility>

#include "certificate_decoding.h"
#include "certificate_index.h"
#include "openssl_library.h"
#include "text_format.h"

namespace quorvane {
namespace {

namespace text {
constexpr char prompt_format[] = "Enter pass phrase for %s:";
}  // namespace text

}  // namespace

void add_certificate(Reading& reading, X509Ptr certificate)
{
    if (reading.budget.first_usable_only)
        reading.budget.certificate_keys.insert(public_key_identity(X509_get0_pubkey(certificate.get())));
    reading.input.certificates.push_back(std::move(certificate));
}

bool add_decoded_certificate(Reading& reading, const unsigned char* der, long length)
{
    long retagged = 0;
    X509Ptr certificate = decode_certificate(der, length, &retagged);
    if (!certificate)
        return false;
    // The second reference is taken before add_certificate moves the pointer away, so both lists
    // own the certificate. If it fails, the certificate is still added, without its bytes as read.
    if (retagged > 0 && X509_up_ref(certificate.get()) == 1)
        reading.input.certificates_as_read.push_back(
            {X509Ptr(certificate.get()), std::vector<unsigned char>(der, der + retagged)});
    add_certificate(reading, std::move(certificate));
    return true;
}

InputFailure failure_of(InputError cause)
{
    InputFailure failure;
    failure.cause = cause;
    return failure;
}

bool passphrase_for_part(Reading& reading)
{
    PassphraseSource& source = *reading.passphrase;
    // reading.passphrase must not be null here. The prompt is built just for a source not yet
    // asked that can ask.
    if (source.state != PassphraseState::not_asked || !source.ask)
        return obtain_passphrase(source, "");
    return obtain_passphrase(source, format(text::prompt_format, reading.path != nullptr ? reading.path : "").c_str());
}

bool within_iteration_limit(const Iterations& found, InputFailure& failure)
{
    if (!over_limit(found))
        return true;
    // not_a_count is tested first, since such a value is no cost to compare or report as too high.
    failure = failure_of(found.count == not_a_count ? InputError::unusable_iteration_count
                         : found.scrypt             ? InputError::scrypt_too_costly
                                                    : InputError::too_many_iterations);
    failure.counted = found.what;
    failure.iterations = found.count;
    return false;
}

bool spend(Reading& reading, const Iterations& asked, InputFailure& failure)
{
    if (!within_iteration_limit(asked, failure))
        return false;
    // Compared before subtracting, so a refused derivation takes nothing: with 1000 left, 600
    // leaves 400, and another 600 is refused with 400 still left. The failure reports the whole
    // limit, not the remainder.
    if (work_of(asked) > reading.budget.work_left) {
        failure = failure_of(InputError::too_much_work);
        failure.iterations = reading.budget.work_limit;
        return false;
    }
    reading.budget.work_left -= work_of(asked);
    return true;
}

PkeyPtr pkcs8_key(const PKCS8_PRIV_KEY_INFO* info)
{
    return PkeyPtr(info != nullptr ? EVP_PKCS82PKEY_ex(info, conversion_context(), nullptr) : nullptr);
}

void add_key(Reading& reading, PkeyPtr key, std::string origin, bool cut)
{
    InputKey entry;
    entry.key = std::move(key);
    entry.origin = std::move(origin);
    entry.block = reading.block;
    entry.label = reading.block_label;
    entry.position = keys_found(reading.input);
    entry.opened_with_cut_passphrase = cut;
    entry.algorithm_unfit = key_algorithm_unfit(entry.key.get());
    if (reading.budget.first_usable_only && entry.algorithm_unfit == KeyUnfit::fit &&
        reading.budget.certificate_keys.count(public_key_identity(entry.key.get())) > 0)
        reading.budget.answer_known = true;
    reading.input.keys.push_back(std::move(entry));
}

void key_not_opened(Reading& reading, std::string origin, InputFailure failure)
{
    const std::size_t position = keys_found(reading.input);
    reading.input.keys_not_opened.push_back(
        {std::move(origin), position, std::move(failure), reading.block, reading.block_label});
}

bool worth_trying(Reading& reading, const std::string& origin)
{
    // Without a passphrase source no entry is noted, unlike the not_tried case below.
    if (reading.passphrase == nullptr)
        return false;
    if (!reading.budget.answer_known)
        return true;
    key_not_opened(reading, origin, failure_of(InputError::not_tried));
    return false;
}

bool worth_deriving(Reading& reading, const std::string& origin, const Iterations& asked)
{
    InputFailure failure;
    // The limit comes first, so a key over it is noted even when the file is only described.
    // Nothing is taken from the budget here.
    if (within_iteration_limit(asked, failure))
        return worth_trying(reading, origin);
    key_not_opened(reading, origin, failure);
    return false;
}

InputError passphrase_failure(const PassphraseSource& source)
{
    return source.state == PassphraseState::unavailable ? InputError::passphrase_needed : InputError::wrong_passphrase;
}

}  // namespace quorvane

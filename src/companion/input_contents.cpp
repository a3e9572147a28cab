/*
 * Answers questions about what a read found: the DER a certificate came in, why a key cannot be
 * converted, and which key was taken.
 */
#include "input_contents.h"

#include <algorithm>

#include "policy.h"

namespace quorvane {

const std::vector<unsigned char>* der_as_read(const std::vector<CertificateAsRead>& table, const X509* certificate)
{
    const auto found = std::find_if(table.begin(), table.end(), [&](const CertificateAsRead& entry) {
        // Compared by address, not by content: a second X509 decoded from the same DER is not
        // found.
        return entry.certificate.get() == certificate;
    });
    return found != table.end() ? &found->der : nullptr;
}

KeyUnfit key_algorithm_unfit(const EVP_PKEY* key)
{
    // A key with a traditional label is on no unknown curve: its curve is
    // looked at once, there.
    if (traditional_label(key) != nullptr)
        return KeyUnfit::fit;
    return unknown_named_curve(key).empty() ? KeyUnfit::algorithm_not_accepted : KeyUnfit::curve_not_known;
}

KeyUnfit key_unfit(const InputKey& key)
{
    // The key's own verdict comes first: on an unknown curve and without a certificate, it gives
    // curve_not_known.
    if (key.algorithm_unfit != KeyUnfit::fit)
        return key.algorithm_unfit;
    return key.own_certificate < 0 ? KeyUnfit::no_own_certificate : KeyUnfit::fit;
}

const InputKey* key_to_convert(const InputContents& input) { return input.taken ? &input.keys[*input.taken] : nullptr; }

InputKey* key_to_convert(InputContents& input) { return input.taken ? &input.keys[*input.taken] : nullptr; }

}  // namespace quorvane

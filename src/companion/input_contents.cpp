#include "input_contents.h"

#include <algorithm>

#include "policy.h"

namespace quorvane {

const std::vector<unsigned char>* der_as_read(const std::vector<CertificateAsRead>& table, const X509* certificate)
{
    const auto found = std::find_if(table.begin(), table.end(), [&](const CertificateAsRead& entry) {
        return entry.certificate.get() == certificate;
    });
    return found != table.end() ? &found->der : nullptr;
}

KeyUnfit key_algorithm_unfit(const EVP_PKEY* key)
{
    if (!unknown_named_curve(key).empty())
        return KeyUnfit::curve_not_known;
    return traditional_label(key) == nullptr ? KeyUnfit::algorithm_not_accepted : KeyUnfit::fit;
}

KeyUnfit key_unfit(const InputKey& key)
{
    const KeyUnfit algorithm = key_algorithm_unfit(key.key.get());
    if (algorithm != KeyUnfit::fit)
        return algorithm;
    return key.own_certificate < 0 ? KeyUnfit::no_own_certificate : KeyUnfit::fit;
}

const InputKey* key_to_convert(const InputContents& input) { return input.taken ? &input.keys[*input.taken] : nullptr; }

InputKey* key_to_convert(InputContents& input) { return input.taken ? &input.keys[*input.taken] : nullptr; }

}  // namespace quorvane

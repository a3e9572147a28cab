/*
 * Reads from an algorithm's parameters how much key derivation they ask for, and weighs it against
 * the limits, without running any of it. pbe_iterations decodes the parameters and takes its count
 * from iteration_count, directly or through scrypt_cost; over_limit, work_of and note_foremost
 * then judge the resulting Iterations. A count is a positive number, 0 where none was found, or
 * not_a_count, and one too large becomes LLONG_MAX instead of wrapping.
 */
#include "derivation_limits.h"

#include <climits>
#include <cstdint>

#include "openssl_library.h"
#include "openssl_ptr.h"

namespace quorvane {
namespace {

// scrypt's N*r*p, each of them a count; the largest count past 64 bits.
long long scrypt_cost(const SCRYPT_PARAMS* parameters)
{
    long long cost = 1;
    for (const ASN1_INTEGER* factor :
         {parameters->costParameter, parameters->blockSize, parameters->parallelizationParameter}) {
        // A missing factor is refused here, since iteration_count would take null for the default
        // of one.
        const long long value = factor != nullptr ? iteration_count(factor) : not_a_count;
        if (value == not_a_count)
            return not_a_count;
        // Tested by division, so that the product is never formed when it would overflow; value is
        // at least 1 here. N=16384, r=8, p=1 gives 131072.
        cost = cost > LLONG_MAX / value ? LLONG_MAX : cost * value;
    }
    return cost;
}

}  // namespace

long long iteration_count(const ASN1_INTEGER* count)
{
    if (count == nullptr)
        return 1;  // absent: the default, one
    std::int64_t value = 0;
    if (ASN1_INTEGER_get_int64(&value, count) == 1)
        return value > 0 ? value : not_a_count;
    // The read also fails for a number too wide for 64 bits, of which only the sign still matters.
    return ASN1_STRING_type(count) == V_ASN1_NEG_INTEGER ? not_a_count : LLONG_MAX;
}

bool over_limit(const Iterations& asked)
{
    return asked.count == not_a_count || asked.count > (asked.scrypt ? scrypt_cost_limit : iteration_limit);
}

long long work_of(const Iterations& asked)
{
    // Counts over the limit are ranked by it too: it saturates rather than
    // overflow.
    constexpr long long rate = iteration_limit / scrypt_cost_limit;
    if (!asked.scrypt)
        return asked.count;
    // The rate is 10000000 / 4194304, cut to 2, so a scrypt cost of 131072 ranks as 262144
    // iterations.
    return asked.count > LLONG_MAX / rate ? LLONG_MAX : asked.count * rate;
}

Iterations pbe_iterations(const X509_ALGOR* algorithm, const char* what)
{
    const ErrorQueueClearedOnExit clear_errors;
    Iterations asked{0, what, false};
    if (algorithm == nullptr || algorithm->parameter == nullptr)
        return asked;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        const Pbes2ParametersPtr pbes2(
            static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        // Parameters that do not decode, or another key function, leave the count at 0.
        const int function = pbes2 && pbes2->keyfunc != nullptr ? OBJ_obj2nid(pbes2->keyfunc->algorithm) : NID_undef;
        if (function == NID_id_pbkdf2) {
            const Pbkdf2ParametersPtr pbkdf2(static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
            asked.count = pbkdf2 ? iteration_count(pbkdf2->iter) : 0;
        } else if (function == NID_id_scrypt) {
            const ScryptParametersPtr scrypt(static_cast<SCRYPT_PARAMS*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter)));
            asked.count = scrypt ? scrypt_cost(scrypt.get()) : 0;
            asked.scrypt = true;
        }
    } else {
        const PbeParametersPtr pbe(
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
        asked.count = pbe ? iteration_count(pbe->iter) : 0;
    }
    return asked;
}

void note_foremost(Iterations& most, const Iterations& asked)
{
    const auto rank = [](const Iterations& entry) {
        return entry.count == not_a_count ? 2 : over_limit(entry) ? 1 : 0;
    };
    // Work decides only within one rank; on a tie the earlier entry stays.
    if (rank(asked) > rank(most) || (rank(asked) == rank(most) && work_of(asked) > work_of(most)))
        most = asked;
}

}  // namespace quorvane

/*
 * Builds the wording that several sentences share from the policy's table of accepted algorithms
 * and the fixed clauses, so that fill can put it into their placeholders.
 */
#include "shared_texts.h"

#include "policy.h"

namespace quorvane {

std::string accepted_algorithm_list()
{
    return list_of(
        accepted_key_algorithms, [](const char* name) { return name; }, " or ");
}

std::string accepted_only_clause()
{
    // Filled here already, because fill does not look again inside a value it has inserted.
    return fill(shared_text::accepted_only, {{"algorithms", accepted_algorithm_list()}});
}

Values with_shared_texts(Values values)
{
    // Appended after the caller's values: fill takes the first entry of a name, so a caller's own
    // value wins over a shared one.
    values.insert(values.end(), {
                                    {"new_key_needed", shared_text::new_key_needed},
                                    {"no_algorithm_change", shared_text::no_algorithm_change},
                                    {"set_c_refuses", shared_text::set_c_refuses},
                                    {"wrong_passphrase_or_damage", shared_text::wrong_passphrase_or_damage},
                                    {"pbmac1_unchecked", shared_text::pbmac1_unchecked},
                                    {"pem_blocks_only", shared_text::pem_blocks_only},
                                    {"curve_not_known", shared_text::curve_not_known},
                                    {"algorithms", accepted_algorithm_list()},
                                    {"accepted_only", accepted_only_clause()},
                                });
    return values;
}

}  // namespace quorvane

// The clauses that the companion layer's sentences and the explainer's both
// say, each written once. A sentence names one by its placeholder
// ({set_c_refuses}, ...), which with_shared_texts() fills; a clause that
// stands alone is taken as it is.
#pragma once

#include <string>

#include "text_format.h"

namespace quorvane {
namespace shared_text {

inline constexpr char new_key_needed[] = "a new RSA or EC key, and a certificate for it, are needed";
inline constexpr char no_algorithm_change[] = "no conversion changes a key's algorithm";
inline constexpr char set_c_refuses[] = "set -C refuses to replace a file of that name";
inline constexpr char wrong_passphrase_or_damage[] = "wrong passphrase, or damaged data";
inline constexpr char pbmac1_unchecked[] = "its MAC is PBMAC1, which this OpenSSL cannot check";
inline constexpr char pem_blocks_only[] = "Quorvane reads only PEM key and certificate blocks";
inline constexpr char accepted_only[] = "Quorvane accepts only {algorithms} keys";
inline constexpr char curve_not_known[] = "a curve OpenSSL 0.9.8 does not know";

}  // namespace shared_text

// The algorithms Quorvane accepts, as a sentence lists them: "RSA, DSA or
// EC".
std::string accepted_algorithm_list();

// "Quorvane accepts only RSA, DSA or EC keys"
std::string accepted_only_clause();

// `values`, then the values of the shared clauses' placeholders, of
// {algorithms} (the accepted algorithms' list) and of {accepted_only}.
Values with_shared_texts(Values values);

}  // namespace quorvane

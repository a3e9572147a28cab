// The explainer's names, as its two renderings share them, on the
// companions' text module.
#pragma once

#include <cstddef>
#include <string>

#include "explain_report.h"
#include "text_format.h"

namespace quorvane {

// A count as a word ("eight").
std::string count_word(std::size_t count);

// The names both renderings give: null for a block that suits no read.
const char* role_name(BlockRole role);
const char* passphrase_name(PassphraseUse use);
const char* listing_end_name(ListingEnd end);

}  // namespace quorvane

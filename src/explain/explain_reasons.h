// Why a read ended as it did, and what to do about it: one reason and one
// remedy per finding, said for the file at hand from its facts.
#pragma once

#include "explain_listing.h"
#include "explain_report.h"
#include "input_facts.h"

namespace quorvane {

// Sets the report's reason and remedy, from the read that decided.
void explain_verdict(const ExplainOptions& options, const Listing& listing, const InputFacts& facts,
                     ExplainReport& report);

}  // namespace quorvane

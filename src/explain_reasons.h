// Why a read ended as it did, and what to do about it: one reason and one
// remedy per finding, filled in for the file at hand.
#pragma once

#include "credentials.h"
#include "explain.h"
#include "explain_listing.h"

namespace quorvane {

// The finding's name in the JSON output.
const char* finding_name(Finding finding);

// Sets the report's reason and remedy, from the read that decided.
void explain_verdict(const ExplainOptions& options, const Listing& listing, ExplainReport& report);

}  // namespace quorvane

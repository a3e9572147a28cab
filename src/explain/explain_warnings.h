// The warnings of a report: what would trouble a TLS client or an
// administrator although the tool accepts it. They never change the verdict.
#pragma once

#include "credentials.h"
#include "explain_listing.h"
#include "explain_report.h"

namespace quorvane {

// Adds the warnings that the key and certificate read by `check`, the
// listing and the file's mode call for.
void add_warnings(const CheckReport& check, const Listing& listing, ExplainReport& report);

}  // namespace quorvane

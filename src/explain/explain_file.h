// The explainer's flow on one file: the tool's check, and around it the
// listing of the blocks, the facts, the warnings and the reason.
#pragma once

#include "explain_report.h"

namespace quorvane {

// Explains one file. The passphrase is copied for the check and the copy
// wiped; the key and certificate read are freed before it returns, so the
// report holds no secret.
ExplainReport explain_file(const char* path, const ExplainOptions& options);

}  // namespace quorvane

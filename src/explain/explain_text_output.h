// The explainer's report as text, for people.
#pragma once

#include <cstdio>

#include "explain_report.h"

namespace quorvane {

// The report as text, a short block per file, with every control
// character and every byte that is not UTF-8 shown as \xNN.
void write_text(const ExplainReport& report, std::FILE* out);

}  // namespace quorvane

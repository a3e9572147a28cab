// The explainer's report as JSON, for programs.
#pragma once

#include <string>

#include "explain_report.h"

namespace quorvane {

// The report as one line of JSON, without its newline.
std::string to_json_line(const ExplainReport& report);

}  // namespace quorvane

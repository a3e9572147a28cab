// quorvane-explain: what the tool would conclude about each credential file
// given, and why (explain_report.h), written as text or JSON lines.
#pragma once

#include "companion_cli.h"

namespace quorvane {

// The command: quorvane-explain [--json] [--passphrase-file FILE] CERTFILE...
// Returns 0 when every file would be accepted, 1 when one would not, 2 for a
// usage error or an unreadable passphrase file.
int run_explain(int argc, char** argv);

// How the command names itself, its usage line and its failure statuses.
extern const Companion explain_companion;

}  // namespace quorvane

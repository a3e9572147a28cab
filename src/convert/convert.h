// quorvane-convert: rewrites a key and its certificates, in any form the
// installed OpenSSL can read (PEM in any key form, DER, PKCS#12), as a file
// Quorvane accepts: a traditional key block under one of the accepted
// ciphers (or none), its own certificate, then the rest of the chain. The
// result is checked with the tool's own check before it replaces anything.
#pragma once

#include "companion_cli.h"

namespace quorvane {

inline constexpr int convert_succeeded = 0;
inline constexpr int convert_failed = 1;
inline constexpr int convert_usage_error = 2;

// How the command names itself in its messages, its usage line and its
// failure statuses.
extern const Companion convert_companion;

// Runs the command with its arguments; returns the exit status.
int run_convert(int argc, char** argv);

}  // namespace quorvane

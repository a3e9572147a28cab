// The command line shared by the companions (quorvane-explain,
// quorvane-convert): long options parsed by getopt_long, --help and
// --version, errors as "program: message" on standard error, escaped, and a
// main that turns running out of memory and a failed write of standard
// output into a message and a failure status, as the standard tools do.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

struct Companion {
    const char* program;  // as it names itself in its messages
    const char* usage;    // the "usage: ..." line, with its newline
    int usage_status;     // the exit status of a wrong command line
    int trouble_status;   // the exit status when memory or standard output fails
};

// How a companion's command ends when a step fails: the exit status and
// the one line that says why, without the program's name.
struct Failure {
    int status;
    std::string line;
};

// How a step ended: nothing when it went through, else the failure that
// ends the command.
using StepEnd = std::optional<Failure>;

// "program: line" on standard error; returns the failure's status.
int end_with(const Companion& companion, const Failure& failure);

// A long option; `id` is what the handler is given for it.
struct CompanionOption {
    const char* name;
    bool takes_value;
    int id;
};

// parse_command_line's result when the command goes on.
inline constexpr int options_parsed = -1;

using OptionHandler = std::function<void(int id, const char* value)>;
using HelpWriter = std::function<void(std::FILE* out)>;

// Hands each option of argv to `take`, in order. --help writes the usage and
// `help` on standard output, --version the version line; both end the
// command with status 0. An unknown option, a missing value or a value given
// to an option that takes none is a usage error. Returns options_parsed, with
// `first_operand` the index of the first operand, or the status to end with.
int parse_command_line(int argc, char** argv, const Companion& companion, const std::vector<CompanionOption>& options,
                       const OptionHandler& take, const HelpWriter& help, int& first_operand);

// "program: line" on standard error: every error line of the companions
// goes out here. What came from outside (file names, options, labels,
// PKCS#12 friendly names, subjects) is shown escaped, as printable() in
// text_format.h shows it, so that none can act on the terminal.
void report_error(const Companion& companion, const std::string& line);

// The line, then the usage, on standard error; returns the usage status.
int usage_error(const Companion& companion, const std::string& line);

// A companion's main: prepares OpenSSL (openssl_library.h), runs `command`
// and returns its status, except that
// memory running out ends it with "program: out of memory", and an output
// that cannot be written (a full disk, a closed pipe) with a message; both
// with the trouble status. `output`, where the command writes its results,
// is closed when it returns.
int run_companion(const Companion& companion, const std::function<int()>& command, std::FILE* output = stdout);

}  // namespace quorvane

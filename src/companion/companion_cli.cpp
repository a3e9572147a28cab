#include "companion_cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include <getopt.h>

#include "openssl_library.h"
#include "openssl_ptr.h"
#include "text_format.h"

namespace quorvane {
namespace {

namespace text {
constexpr char unknown_option_format[] = "unknown option %s";
constexpr char missing_value_format[] = "option %s needs a value";
constexpr char unwanted_value_format[] = "option %s takes no value";
constexpr char passphrase_option_format[] =
    "refusing %s: a passphrase on a command line can be seen by other users and stays in the shell's history; "
    "passphrases come from a file (the --...-file options, \"-\" for standard input) or are asked on the terminal";
constexpr char version_format[] = "%s %s\n";
constexpr char out_of_memory[] = "out of memory";
constexpr char cannot_write_output_format[] = "cannot write standard output: %s";
}  // namespace text

// Every long option's id is from here on, past any character, so that
// optopt tells a refused short option (its character) from a long one.
constexpr int first_own_id = 256;
constexpr int help_id = 0x10000;
constexpr int version_id = help_id + 1;

// The option getopt_long has just refused, as the user wrote it. A short
// option inside a cluster ("-xy") leaves optind on the cluster until its
// last character, so it is named by optopt; a long one has been stepped
// over, so it is the argument before optind.
std::string refused_option(char** argv)
{
    if (optopt > 0 && optopt < first_own_id)
        return std::string("-") + static_cast<char>(optopt);
    const std::string written = argv[optind - 1];
    return written.substr(0, written.find('='));
}

// The start of an option's name that names a passphrase ("--passphrase",
// "--pass=...", "-p", "--new-pass", "--password", "-pw"): given on the
// command line, it would carry the secret itself.
constexpr const char* passphrase_option_starts[] = {"p", "pass", "new-pass", "pw"};

bool looks_like_passphrase_option(const std::string& written)
{
    const std::size_t dashes = written.find_first_not_of('-');
    if (dashes == std::string::npos || dashes == 0)
        return false;
    const std::string name = written.substr(dashes);
    return std::any_of(std::begin(passphrase_option_starts), std::end(passphrase_option_starts),
                       [&](const char* start) {
                           const std::size_t length = std::strlen(start);
                           // "-p" alone, else a name that starts so.
                           return length == 1 ? name == start : name.compare(0, length, start) == 0;
                       });
}

bool is_accepted_option(const std::vector<option>& accepted, const std::string& written)
{
    return std::any_of(accepted.begin(), accepted.end(), [&](const option& entry) {
        return entry.name != nullptr && written == std::string("--") + entry.name;
    });
}

// A refused option, named as written; one that looks like a passphrase, and
// is none of the command's own, is answered with why passphrases never come
// from the command line.
int refuse_option(const Companion& companion, const std::vector<option>& accepted, const std::string& written,
                  const char* format_of_refusal)
{
    if (looks_like_passphrase_option(written) && !is_accepted_option(accepted, written))
        return usage_error(companion, format(text::passphrase_option_format, written.c_str()));
    return usage_error(companion, format(format_of_refusal, written.c_str()));
}

// The long option getopt_long has just taken, as the user wrote it (without
// "=value"): its value, when given as the next argument, is that argument.
std::string written_long_option(char** argv, const option& taken)
{
    const bool separate_value = taken.has_arg == required_argument && optarg == argv[optind - 1];
    const std::string written = argv[optind - (separate_value ? 2 : 1)];
    return written.substr(0, written.find('='));
}

// Memory held back while a command runs, and given back the first time an
// allocation fails: throwing std::bad_alloc needs memory for the exception
// itself, and when none is left the C++ run time can only abort. It comes
// from malloc, as even the nothrow operator new aborts then.
constexpr std::size_t held_back_size = std::size_t{64} * 1024;
std::unique_ptr<void, Releaser<std::free>> held_back;

// operator new's handler: the first failure gets the held-back memory and
// tries again; the next one throws.
void give_back_memory()
{
    if (held_back) {
        held_back.reset();
        return;
    }
    std::set_new_handler(nullptr);
}

// The command's status; none when memory ran out.
std::optional<int> run_holding_back(const std::function<int()>& command)
{
    held_back.reset(std::malloc(held_back_size));
    if (!held_back)
        return std::nullopt;
    std::set_new_handler(give_back_memory);
    std::optional<int> status;
    try {
        status = command();
    } catch (const std::bad_alloc&) {
        status.reset();
    }
    std::set_new_handler(nullptr);
    held_back.reset();
    return status;
}

// "program: line" on standard error, the line written as it is. It needs
// no memory, so that it can report memory running out.
void write_error_line(const Companion& companion, const char* line)
{
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", companion.program, line));
}

// The command's status, or the trouble status once memory has run out.
int run_in_memory(const Companion& companion, const std::function<int()>& command)
{
    const std::optional<int> status = run_holding_back(command);
    if (status)
        return *status;
    write_error_line(companion, text::out_of_memory);
    return companion.trouble_status;
}

}  // namespace

int parse_command_line(int argc, char** argv, const Companion& companion, const std::vector<CompanionOption>& options,
                       const OptionHandler& take, const HelpWriter& help, int& first_operand)
{
    std::vector<option> long_options;
    long_options.reserve(options.size() + 3);
    for (const CompanionOption& entry : options)
        long_options.push_back(
            {entry.name, entry.takes_value ? required_argument : no_argument, nullptr, first_own_id + entry.id});
    long_options.push_back({"help", no_argument, nullptr, help_id});
    long_options.push_back({"version", no_argument, nullptr, version_id});
    long_options.push_back({nullptr, 0, nullptr, 0});
    // Reset fully (optind 0), as a second parse in one process needs; ':'
    // first tells a missing value from an unknown option.
    optind = 0;
    opterr = 0;
    int taken = -1;
    for (int choice; (choice = getopt_long(argc, argv, ":", long_options.data(), &taken)) != -1; taken = -1) {
        // getopt_long takes any unambiguous abbreviation ("--pass" for
        // "--passphrase-file"); only the full name is an option here.
        if (taken >= 0) {
            const std::string written = written_long_option(argv, long_options[static_cast<std::size_t>(taken)]);
            if (written != std::string("--") + long_options[static_cast<std::size_t>(taken)].name)
                return refuse_option(companion, long_options, written, text::unknown_option_format);
        }
        switch (choice) {
        case help_id:
            static_cast<void>(std::fputs(companion.usage, stdout));
            help(stdout);
            return 0;
        case version_id:
            static_cast<void>(std::printf(text::version_format, companion.program, QUORVANE_VERSION));
            return 0;
        case ':':
            return refuse_option(companion, long_options, refused_option(argv), text::missing_value_format);
        case '?':
            return refuse_option(companion, long_options, refused_option(argv),
                                 optopt >= first_own_id ? text::unwanted_value_format : text::unknown_option_format);
        default:
            take(choice - first_own_id, optarg);
            break;
        }
    }
    first_operand = optind;
    return options_parsed;
}

void report_error(const Companion& companion, const std::string& line)
{
    write_error_line(companion, printable(line).c_str());
}

int end_with(const Companion& companion, const Failure& failure)
{
    report_error(companion, failure.line);
    return failure.status;
}

int usage_error(const Companion& companion, const std::string& line)
{
    report_error(companion, line);
    static_cast<void>(std::fputs(companion.usage, stderr));
    return companion.usage_status;
}

int run_companion(const Companion& companion, const std::function<int()>& command, std::FILE* output)
{
    // OpenSSL is prepared once, before anything else, the checker's way. It
    // fails only when memory runs out, and ends as any other lack of memory.
    const int status = initialise_library()
                           ? run_in_memory(companion, command)
                           : (write_error_line(companion, text::out_of_memory), companion.trouble_status);
    // A write error may surface only when the buffer is flushed, or only
    // when the descriptor is closed (some file systems report it there).
    errno = 0;
    const bool flushed = std::fflush(output) == 0 && std::ferror(output) == 0;
    int write_error = errno;
    const bool closed = std::fclose(output) == 0;
    if (flushed && closed)
        return status;
    if (flushed)
        write_error = errno;
    const std::string message =
        format(text::cannot_write_output_format, std::strerror(write_error != 0 ? write_error : EIO));
    report_error(companion, message);
    return companion.trouble_status;
}

}  // namespace quorvane

#include "companion_cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <getopt.h>

#include "openssl_ptr.h"

namespace quorvane {
namespace {

namespace text {
constexpr char unknown_option_format[] = "unknown option %s";
constexpr char missing_value_format[] = "option %s needs a value";
constexpr char unwanted_value_format[] = "option %s takes no value";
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

// The command's status, or the trouble status once memory has run out.
int run_in_memory(const Companion& companion, const std::function<int()>& command)
{
    const std::optional<int> status = run_holding_back(command);
    if (status)
        return *status;
    report_error(companion, text::out_of_memory);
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
    for (int choice; (choice = getopt_long(argc, argv, ":", long_options.data(), nullptr)) != -1;) {
        switch (choice) {
        case help_id:
            static_cast<void>(std::fputs(companion.usage, stdout));
            help(stdout);
            return 0;
        case version_id:
            static_cast<void>(std::printf(text::version_format, companion.program, QUORVANE_VERSION));
            return 0;
        case ':':
            return usage_error(companion, format(text::missing_value_format, argv[optind - 1]));
        case '?':
            return usage_error(
                companion, format(optopt >= first_own_id ? text::unwanted_value_format : text::unknown_option_format,
                                  refused_option(argv).c_str()));
        default:
            take(choice - first_own_id, optarg);
            break;
        }
    }
    first_operand = optind;
    return options_parsed;
}

void report_error(const Companion& companion, const char* line)
{
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", companion.program, line));
}

int usage_error(const Companion& companion, const std::string& line)
{
    report_error(companion, line.c_str());
    static_cast<void>(std::fputs(companion.usage, stderr));
    return companion.usage_status;
}

int run_companion(const Companion& companion, const std::function<int()>& command, std::FILE* output)
{
    const int status = run_in_memory(companion, command);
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
    report_error(companion, message.c_str());
    return companion.trouble_status;
}

std::string joined(const std::vector<std::string>& names, const char* last_separator)
{
    std::string listed;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0)
            listed += index + 1 == names.size() ? last_separator : ", ";
        listed += names[index];
    }
    return listed;
}

}  // namespace quorvane

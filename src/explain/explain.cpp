// The command: its options, the passphrase asked at most once, and a
// report per file.
#include "explain.h"
#include "explain_json_output.h"
#include "explain_report.h"
#include "explain_text_output.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "passphrase_input.h"

namespace quorvane {
namespace {

namespace text {
constexpr char usage[] = "usage: quorvane-explain [--json] [--passphrase-file FILE] CERTFILE...\n";
constexpr char help[] = "Tells, for each CERTFILE, what `Quorvane CERTFILE PASSPHRASE` would conclude, and why.\n"
                        "\n"
                        "  --json                  one JSON object per file and line\n"
                        "  --passphrase-file FILE  the passphrase is FILE's first line (\"-\": standard input);\n"
                        "                          otherwise it is asked on the terminal when a key needs it\n"
                        "  --help                  this text\n"
                        "  --version               the version\n"
                        "\n"
                        "Exit status: 0 when every file would be accepted, 1 when one would not, 2 for a usage\n"
                        "error, an unreadable passphrase file, memory running out or standard output failing.\n";
constexpr char no_operands[] = "expected at least one CERTFILE";
constexpr char ask_prompt[] = "Passphrase of the encrypted keys (used for every file that needs one): ";
}  // namespace text

constexpr int not_accepted_status = 1;
constexpr int trouble_status = 2;

}  // namespace

const Companion explain_companion = {"quorvane-explain", text::usage, trouble_status, trouble_status};

int run_explain(int argc, char** argv)
{
    enum : int { json_option, passphrase_file_option };
    bool json = false;
    const char* passphrase_file = nullptr;
    const auto take = [&](int option, const char* value) {
        if (option == json_option)
            json = true;
        else
            passphrase_file = value;
    };
    const auto help = [](std::FILE* out) { static_cast<void>(std::fputs(text::help, out)); };
    int first_file = 0;
    const int parsed = parse_command_line(
        argc, argv, explain_companion,
        {{"json", false, json_option}, {"passphrase-file", true, passphrase_file_option}}, take, help, first_file);
    if (parsed != options_parsed)
        return parsed;
    if (first_file >= argc)
        return usage_error(explain_companion, text::no_operands);
    ExplainOptions options;
    PassphraseBuffer given;
    // 64 KiB: on the heap, where running out of memory ends as it should,
    // not on a stack that may not be able to grow.
    const auto whole_owner = std::make_unique<WholePassphrase>();
    WholePassphrase& whole = *whole_owner;
    if (passphrase_file != nullptr) {
        if (!take_passphrase_file(explain_companion, passphrase_file, whole))
            return trouble_status;
        cut_into(whole, given);
        options.passphrase = &given;
        options.whole_passphrase = &whole;
        options.passphrase_file = passphrase_file;
    }
    // Asked at most once, for the first file whose key needs it, and kept
    // for the others.
    enum class Asked { not_yet, typed, unavailable } asked = Asked::not_yet;
    PassphraseBuffer typed;
    if (passphrase_file == nullptr) {
        options.ask = [&](PassphraseBuffer& out) {
            if (asked == Asked::not_yet)
                asked = terminal_available() && ask_on_terminal(text::ask_prompt, typed) ? Asked::typed
                                                                                         : Asked::unavailable;
            if (asked != Asked::typed)
                return false;
            std::memcpy(out.text, typed.text, sizeof out.text);
            return true;
        };
    }

    int status = 0;
    for (int index = first_file; index < argc; ++index) {
        const ExplainReport report = explain_file(argv[index], options);
        if (json)
            static_cast<void>(std::printf("%s\n", to_json_line(report).c_str()));
        else
            write_text(report, stdout);
        if (!report.accepted)
            status = not_accepted_status;
    }
    return status;
}

}  // namespace quorvane

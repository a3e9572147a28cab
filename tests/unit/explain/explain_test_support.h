// What the explainer's tests share: the fixtures' passphrases, a file of a
// test's own, the explainer and the tool run on the same file.
#pragma once

#include "command_run.h"
#include "credentials.h"
#include "driver.h"
#include "explain.h"
#include "explain_file.h"
#include "explain_format.h"
#include "explain_json_output.h"
#include "explain_text_output.h"
#include "fixtures.h"
#include "messages.h"
#include "test_support.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using test::fixture;

using test::read_text;

// The shared writer under the name these tests know it by.
const auto write_file = test::write_text;

// A file of its own for a test, removed when the test ends, alone in a
// folder: the explainer looks for a partner among a file's neighbours,
// which in a shared temporary folder are whatever other programs left.
struct TemporaryFile {
    std::string folder;
    std::string path;
    explicit TemporaryFile(const std::string& content)
    {
        char name[] = "/tmp/quorvane-explain-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        folder = name;
        path = folder + "/file";
        write_file(path, content);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Every passphrase some fixture is written with, a wrong one and the empty one.
const std::vector<std::string> passphrases = {
    test::passphrase,           test::other_passphrase,      "wrong-passphrase",          "",
    "hardening-passphrase-7Qx", test::long_passphrase(1024), test::long_passphrase(1025),
};

const std::size_t empty_passphrase_index = 3;

inline std::string describe(const std::string& passphrase)
{
    return passphrase.size() > 40 ? std::to_string(passphrase.size()) + "-byte passphrase"
                                  : "passphrase \"" + passphrase + "\"";
}

// A passphrase as a passphrase file gives it.
inline std::unique_ptr<PassphraseSource> given_passphrase(const std::string& passphrase)
{
    auto source = std::make_unique<PassphraseSource>();
    std::memcpy(source->phrase.text, passphrase.data(), std::min(passphrase.size(), passphrase_line_limit));
    source->state = PassphraseState::from_file;
    return source;
}

// As the command explains with a passphrase file: the tool's cut, and the
// whole line for the forms other programs write.
inline ExplainReport explain(const std::string& path, const std::string& passphrase)
{
    const auto source = given_passphrase(passphrase);
    ExplainOptions options;
    options.passphrase = source.get();
    return explain_file(path.c_str(), options);
}

using test::banner;

inline void no_wait(unsigned /*milliseconds*/) {}

struct ToolRun {
    std::string after_banner;
    int status = -1;
};

// Ends each run's output in the child's error stream, with its status.
constexpr char run_end = '\x1e';

// The tool's own run_check, once per passphrase, in a child process with no
// controlling terminal and nothing on standard input: an encrypted
// certificate block makes the tool ask on its console, and that must neither
// wait for a keyboard nor read the test's input. With no console and nothing
// typed, the tool has no phrase, which is what the explainer assumes. One
// child runs them all, as forking is the slow part.
inline std::vector<ToolRun> run_tool(const std::string& path, const std::vector<std::string>& phrases)
{
    int error_pipe[2];
    if (pipe(error_pipe) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(error_pipe[1], STDERR_FILENO);
        close(error_pipe[0]);
        for (const std::string& phrase : phrases) {
            std::string arguments[] = {"Quorvane", path, phrase};
            char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(), nullptr};
            const char end[] = {run_end, static_cast<char>('0' + run_check(3, argv, no_wait))};
            if (write(STDERR_FILENO, end, sizeof end) != static_cast<ssize_t>(sizeof end))
                _exit(2);
        }
        _exit(0);
    }
    close(error_pipe[1]);
    std::string written;
    char chunk[4096];
    for (ssize_t got; (got = read(error_pipe[0], chunk, sizeof chunk)) > 0;)
        written.append(chunk, static_cast<std::size_t>(got));
    close(error_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<ToolRun> runs;
    const std::string expected_banner = banner();
    for (std::size_t start = 0, end; (end = written.find(run_end, start)) != std::string::npos; start = end + 2) {
        const std::string output = written.substr(start, end - start);
        ToolRun run;
        run.status = end + 1 < written.size() ? written[end + 1] - '0' : -1;
        run.after_banner = output.compare(0, expected_banner.size(), expected_banner) == 0
                               ? output.substr(expected_banner.size())
                               : "banner missing: " + output;
        runs.push_back(run);
    }
    return runs;
}

inline ToolRun run_tool(const std::string& path, const std::string& passphrase)
{
    std::vector<ToolRun> runs = run_tool(path, std::vector<std::string>{passphrase});
    return runs.empty() ? ToolRun{} : runs.front();
}

inline std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

inline std::vector<std::string> all_fixtures()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(test::fixtures_folder()))
        if (entry.path().extension() == ".pem" || entry.path().extension() == ".p12" ||
            entry.path().extension() == ".der")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string test_name(const testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& character : name)
        if (std::isalnum(static_cast<unsigned char>(character)) == 0)
            character = '_';
    return name;
}

// An encrypted certificate block makes the tool ask for its phrase on the
// console; with no terminal, OpenSSL writes that prompt on standard error,
// before the tool's own lines.
inline std::string console_prompt(const ExplainReport& report)
{
    return report.certificate_read && report.certificate.finding == Finding::no_phrase_typed
               ? std::string(pem_passphrase_prompt) + "\n"
               : std::string();
}

// The text of `file` from its first "-----BEGIN `label`-----" line on.
inline std::string block_of(const std::string& file, const std::string& label)
{
    const std::string text = read_text(fixture(file));
    const std::size_t begin = text.find("-----BEGIN " + label + "-----");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

// rsa-plain.pem's key block (lines 1 to 15), `between`, then its certificate.
inline std::string key_then_certificate(const std::string& between)
{
    const std::string text = read_text(fixture("rsa-plain.pem"));
    const std::size_t certificate = text.find("-----BEGIN CERTIFICATE-----");
    return text.substr(0, certificate) + between + text.substr(certificate);
}

// The report as write_text renders it.
inline std::string rendered(const ExplainReport& report)
{
    std::FILE* out = std::tmpfile();
    if (out == nullptr)
        return {};
    write_text(report, out);
    std::rewind(out);
    std::string text;
    for (int character; (character = std::fgetc(out)) != EOF;)
        text += static_cast<char>(character);
    std::fclose(out);
    return text;
}

// No byte of the text output can act on a terminal: no C0 control but the
// newlines, no DEL, no C1 control (an 8-bit CSI, 0x9B, starts an escape
// sequence on a terminal that takes 8-bit controls).
inline void expect_harmless(const std::string& text)
{
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte > 0x9F)))
            << "byte " << static_cast<unsigned>(byte) << " in " << text;
    }
}

}  // namespace
}  // namespace quorvane

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "command_run.h"
#include "credentials.h"
#include "driver.h"
#include "explain.h"
#include "explain_format.h"
#include "explain_json_output.h"
#include "explain_report.h"
#include "explain_text_output.h"
#include "fixtures.h"
#include "messages.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::fixture;

using test::read_text;

// The shared writer under the name these tests know it by.
const auto write_file = test::write_text;

// A file of its own for a test, removed when the test ends.
struct TemporaryFile {
    std::string path;
    explicit TemporaryFile(const std::string& content)
    {
        char name[] = "/tmp/quorvane-explain-XXXXXX";
        const int descriptor = mkstemp(name);
        close(descriptor);
        path = name;
        write_file(path, content);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { std::remove(path.c_str()); }
};

// Every passphrase some fixture is written with, a wrong one and the empty one.
const std::vector<std::string> passphrases = {
    test::passphrase,           test::other_passphrase,      "wrong-passphrase",          "",
    "hardening-passphrase-7Qx", test::long_passphrase(1024), test::long_passphrase(1025),
};

const std::size_t empty_passphrase_index = 3;

std::string describe(const std::string& passphrase)
{
    return passphrase.size() > 40 ? std::to_string(passphrase.size()) + "-byte passphrase"
                                  : "passphrase \"" + passphrase + "\"";
}

// As the command explains with a passphrase file: the tool's cut, and the
// whole line for the forms other programs write.
ExplainReport explain(const std::string& path, const std::string& passphrase)
{
    PassphraseBuffer buffer;
    std::memcpy(buffer.text, passphrase.data(), std::min(passphrase.size(), passphrase_capacity));
    const auto whole = std::make_unique<WholePassphrase>();
    std::memcpy(whole->text, passphrase.data(), std::min(passphrase.size(), passphrase_line_limit));
    ExplainOptions options;
    options.passphrase = &buffer;
    options.whole_passphrase = whole.get();
    return explain_file(path.c_str(), options);
}

using test::banner;

void no_wait(unsigned /*milliseconds*/) {}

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
std::vector<ToolRun> run_tool(const std::string& path, const std::vector<std::string>& phrases)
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

ToolRun run_tool(const std::string& path, const std::string& passphrase)
{
    std::vector<ToolRun> runs = run_tool(path, std::vector<std::string>{passphrase});
    return runs.empty() ? ToolRun{} : runs.front();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::vector<std::string> all_fixtures()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(test::fixtures_folder()))
        if (entry.path().extension() == ".pem" || entry.path().extension() == ".p12" ||
            entry.path().extension() == ".der")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string test_name(const testing::TestParamInfo<std::string>& info)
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
std::string console_prompt(const ExplainReport& report)
{
    return report.certificate_read && report.certificate.finding == Finding::no_phrase_typed
               ? std::string(pem_passphrase_prompt) + "\n"
               : std::string();
}

class AgreesWithTheTool : public ::testing::TestWithParam<std::string> {};

TEST_P(AgreesWithTheTool, SameVerdictAndSameLinesWithEveryPassphrase)
{
    const std::string path = fixture(GetParam());
    const std::vector<ToolRun> runs = run_tool(path, passphrases);
    ASSERT_EQ(runs.size(), passphrases.size());
    for (std::size_t index = 0; index < passphrases.size(); ++index) {
        SCOPED_TRACE(describe(passphrases[index]));
        const ExplainReport report = explain(path, passphrases[index]);
        EXPECT_EQ(console_prompt(report) + joined(report.lines), runs[index].after_banner);
        EXPECT_EQ(report.accepted ? 0 : 1, runs[index].status);
        EXPECT_EQ(report.passphrase, PassphraseUse::given);
    }
    // No passphrase given and none to ask for: the tool's empty one.
    const ExplainReport report = explain_file(path.c_str(), ExplainOptions{});
    const ToolRun& tool = runs[empty_passphrase_index];
    EXPECT_EQ(console_prompt(report) + joined(report.lines), tool.after_banner);
    EXPECT_EQ(report.accepted ? 0 : 1, tool.status);
    EXPECT_NE(report.passphrase, PassphraseUse::given);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AgreesWithTheTool, ::testing::ValuesIn(all_fixtures()), test_name);

TEST(AgreesWithTheTool, OnAFileThatCannotBeOpened)
{
    const std::string path = fixture("no-such-file.pem");
    const ExplainReport report = explain(path, test::passphrase);
    const ToolRun tool = run_tool(path, test::passphrase);
    EXPECT_EQ(joined(report.lines), tool.after_banner);
    EXPECT_EQ(tool.status, 1);
    EXPECT_FALSE(report.accepted);
    EXPECT_EQ(report.listing_end, ListingEnd::cannot_open);
}

struct ExplanationCase {
    const char* file;
    const char* passphrase;  // nullptr: none given, none to ask for
    const char* in_reason;
    const char* in_remedy;
    const char* in_warnings;  // nullptr: no warning of this kind
    const char* not_in_warnings;
};

std::ostream& operator<<(std::ostream& out, const ExplanationCase& c) { return out << c.file; }

class Explains : public ::testing::TestWithParam<ExplanationCase> {};

// Longer than the tool's buffer, as input-long-passphrase.p12 was written.
const std::string passphrase_of_1100_bytes = test::long_passphrase(1100);

const ExplanationCase explanation_cases[] = {
    {"pkcs8-pbes2-aes.pem", test::passphrase,
     "the first key block (line 1) is PKCS#8 with password-based encryption (ENCRYPTED PRIVATE KEY), which is never "
     "accepted",
     "quorvane-convert", nullptr, nullptr},
    {"rsa-bf-cbc.pem", test::passphrase, "DEK-Info names BF-CBC, not one of the eight ciphers", "quorvane-convert ",
     nullptr, nullptr},
    {"rsa-aes-256-cbc-lower-case.pem", test::passphrase, "DEK-Info names aes-256-cbc, not one of the eight",
     "quorvane-convert", nullptr, nullptr},
    {"malformed-block-first.pem", test::passphrase,
     "a malformed block at line 1 (CERTIFICATE REQUEST) ends the reading before any key",
     "repair or remove the block "
     "at line 1",
     nullptr, nullptr},
    {"trusted-certificate.pem", test::passphrase,
     "TRUSTED CERTIFICATE blocks (the first at line 19), which Quorvane does not read",
     "quorvane-convert reads TRUSTED CERTIFICATE blocks", nullptr, nullptr},
    // The other half of a key or a certificate file is in a file beside it.
    {"key-only.pem", test::passphrase, "no block labelled CERTIFICATE or X509 CERTIFICATE",
     "convert the two into a new file: quorvane-convert ", nullptr, nullptr},
    {"certificate-only.pem", test::passphrase, "no block labelled RSA PRIVATE KEY, DSA PRIVATE KEY",
     "convert the two into a new file: quorvane-convert ", nullptr, nullptr},
    {"mismatched-certificate.pem", test::passphrase, "opens and the certificate block at line 19", "nothing to do",
     "does not belong to the key at line 1", "expired"},
    {"expired-certificate.pem", test::passphrase, "opens and the certificate block", "nothing to do",
     "the certificate expired on", "does not belong"},
    {"rsa-aes-256-cbc.pem", test::passphrase, "opens and the certificate block", "nothing to do",
     "the RSA key has 1024 bits", "does not belong"},
    {"two-keys-first-other-passphrase.pem", test::passphrase,
     "wrong passphrase, or damaged data; the key block at line 19 (RSA PRIVATE KEY) opens with this passphrase and "
     "has its certificate",
     "quorvane-convert takes the key block at line 19 (RSA PRIVATE KEY), the first key that opens and has its "
     "certificate: quorvane-convert ",
     "later key blocks are never tried (line 19)", nullptr},
    {"two-keys-first-other-passphrase.pem", test::other_passphrase, "opens and the certificate block at line 37",
     "nothing to do", "later key blocks are never tried (line 19)", nullptr},
    {"rsa-aes-256-cbc.pem", nullptr, "the passphrase is empty", "--passphrase-file", nullptr, nullptr},
    {"rsa-aes-256-cbc.pem", nullptr, "no terminal to ask for it on", "--passphrase-file", nullptr, nullptr},
    {"encrypted-certificate.pem", test::passphrase,
     "Quorvane asks for the certificate's phrase on its console (\"Enter PEM pass phrase:\")", "unencrypted", nullptr,
     nullptr},
    // Every key of an algorithm the tool refuses, named, encrypted or not.
    {"pkcs8-ed25519.pem", test::passphrase, "(PRIVATE KEY) holds a key of type ED25519: Quorvane accepts only RSA",
     "a new RSA or EC key", nullptr, nullptr},
    {"pkcs8-ed448.pem", nullptr, "holds a key of type ED448", "a new RSA or EC key", nullptr, nullptr},
    {"pkcs8-x25519.pem", test::passphrase, "holds a key of type X25519", "a new RSA or EC key", nullptr, nullptr},
    {"pkcs8-rsa-pss.pem", test::passphrase, "holds a key of type RSA-PSS", "a new RSA or EC key", nullptr, nullptr},
    {"pkcs8-dh.pem", test::passphrase, "holds a key of type DH", "a new RSA or EC key", nullptr, nullptr},
    {"input-ed25519-encrypted.pem", test::passphrase, "(ENCRYPTED PRIVATE KEY) holds a key of type ED25519",
     "a new RSA or EC key", nullptr, nullptr},
    // The forms that are not PEM key and certificate blocks.
    {"input-key.der", test::passphrase,
     "is a private key in DER (RSA 1024-bit), not PEM text, and it holds no "
     "certificate",
     "its certificate is in ", nullptr, nullptr},
    {"input-certificate.der", test::passphrase,
     "is a certificate in DER (subject /CN=quorvane-input-rsa), not PEM text, and it holds no private key",
     "its key is in ", nullptr, nullptr},
    {"input-armoured.p12.pem", test::passphrase,
     "is PKCS#12 in a PEM block (-----BEGIN PKCS12-----): Quorvane reads only PEM key and certificate blocks, and "
     "finds none labelled RSA PRIVATE KEY, DSA PRIVATE KEY, EC PRIVATE KEY, PRIVATE KEY or ENCRYPTED PRIVATE KEY; "
     "it has a MAC (2048 iterations); it holds a key (RSA 1024-bit) with its certificate",
     "convert it: quorvane-convert ", nullptr, nullptr},
    {"input-no-mac.p12", test::passphrase,
     "is PKCS#12 (binary): Quorvane reads only PEM key and certificate blocks, and finds none labelled RSA PRIVATE "
     "KEY, DSA PRIVATE KEY, EC PRIVATE KEY, PRIVATE KEY or ENCRYPTED PRIVATE KEY; it has no MAC; it holds a key "
     "(RSA 1024-bit) with its certificate",
     "convert it: quorvane-convert ", nullptr, nullptr},
    {"convert-legacy.p12", test::passphrase,
     "it holds a key (RSA 2048-bit) with its certificate, and 1 other certificate", "convert it: quorvane-convert ",
     nullptr, nullptr},
    {"convert-modern.p12", nullptr, "what it holds is protected by its passphrase, which was not given",
     "give its passphrase to see what it holds", nullptr, nullptr},
    {"convert-modern.p12", test::other_passphrase, "; the passphrase given does not open it",
     "check the passphrase, then convert it with the right one: quorvane-convert ", nullptr, nullptr},
    {"input-long-passphrase.p12", passphrase_of_1100_bytes.c_str(),
     "it holds a key (RSA 1024-bit) with its "
     "certificate",
     "convert it: quorvane-convert ", nullptr, nullptr},
    {"input-three-keys.p12", test::passphrase,
     "it has no MAC; it holds a key (RSA 1024-bit) without its certificate, a key (RSA 1024-bit) with its "
     "certificate and a key (RSA 1024-bit) with its certificate, and 1 other certificate",
     "quorvane-convert takes key 2 of the PKCS#12 contents (\"second\"), the first key that opens and has its "
     "certificate: quorvane-convert ",
     nullptr, nullptr},
    {"pkcs8-with-encryption-headers.pem", test::passphrase, "PRIVATE KEY block at line 1 carries encryption headers",
     "quorvane-convert", nullptr, nullptr},
    {"corrupt-key-first.pem", test::passphrase, "does not decode as such",
     "quorvane-convert takes the key block at line 4 (RSA PRIVATE KEY)", "later key blocks are never tried (line 4)",
     nullptr},
    {"no-such-file.pem", test::passphrase, "cannot be opened", "check the path", nullptr, nullptr},
};

TEST_P(Explains, ReasonRemedyAndWarnings)
{
    const ExplanationCase& c = GetParam();
    const std::string path = fixture(c.file);
    const ExplainReport report =
        c.passphrase != nullptr ? explain(path, c.passphrase) : explain_file(path.c_str(), ExplainOptions{});
    EXPECT_NE(report.reason.find(c.in_reason), std::string::npos) << report.reason;
    EXPECT_NE(report.remedy.find(c.in_remedy), std::string::npos) << report.remedy;
    const std::string warnings = joined(report.warnings);
    if (c.in_warnings != nullptr) {
        EXPECT_NE(warnings.find(c.in_warnings), std::string::npos) << warnings;
    }
    if (c.not_in_warnings != nullptr) {
        EXPECT_EQ(warnings.find(c.not_in_warnings), std::string::npos) << warnings;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Explains, ::testing::ValuesIn(explanation_cases));

// The explainer reads a file twice, with the tool's scanner and with the
// reader of every input form, and joins the two by the block that decided
// the key read: bytes before a block that OpenSSL's reader passes over (a
// byte-order mark, a line that only starts like a BEGIN line) must not move
// the reason onto another block.
TEST(ExplainReasons, TheTwoReadsAgreeOnTheBlockThatDecided)
{
    const struct {
        const char* name;
        std::string before;  // written before the fixture
        const char* fixture;
        const char* reason;
        const char* remedy_start;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF", "pkcs8-pbes2-aes.pem",
         "the first key block (line 1) is PKCS#8 with password-based encryption (ENCRYPTED PRIVATE KEY), which is "
         "never accepted",
         "convert it: quorvane-convert "},
        {"stray BEGIN line", "-----BEGIN NOT A BLOCK\n", "pkcs8-ed25519.pem",
         "the key block at line 2 (PRIVATE KEY) holds a key of type ED25519: Quorvane accepts only RSA, DSA or EC "
         "keys",
         "a new RSA or EC key, and a certificate for it, are needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFile file(c.before + read_text(fixture(c.fixture)));
        const ExplainReport report = explain(file.path, test::passphrase);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.remedy.rfind(c.remedy_start, 0), 0U) << report.remedy;
    }
}

// A binary file is never appended to, nor appended: PEM text added to it
// makes nothing any reader takes.
TEST(ExplainRemedies, NeverConcatenateABinaryFile)
{
    for (const char* file : {"input-key.der", "input-certificate.der", "input-no-mac.p12", "input-three-keys.p12",
                             "convert-modern.p12", "convert-legacy.p12", "input-long-passphrase.p12"}) {
        for (const char* passphrase : {test::passphrase, test::other_passphrase}) {
            const ExplainReport report = explain(fixture(file), passphrase);
            EXPECT_FALSE(report.accepted) << file;
            EXPECT_EQ(report.remedy.find(shell_word(fixture(file)) + " >"), std::string::npos) << report.remedy;
            EXPECT_EQ(report.remedy.find(">> " + shell_word(fixture(file))), std::string::npos) << report.remedy;
            EXPECT_EQ(report.reason.find("no block labelled"), std::string::npos) << report.reason;
        }
    }
}

TEST(ExplainPassphrase, AskedOnlyWhenAnEncryptedKeyWithAnAcceptedCipherDecides)
{
    struct Case {
        const char* file;
        bool asked;
    } const cases[] = {
        {"rsa-aes-256-cbc.pem", true},   {"rsa-des-cbc.pem", true},
        {"rsa-plain.pem", false},        {"rsa-bf-cbc.pem", false},
        {"pkcs8-pbes2-aes.pem", false},  {"malformed-block-first.pem", false},
        {"certificate-first.pem", true}, {"encrypted-certificate.pem", false},
    };
    for (const Case& c : cases) {
        int asks = 0;
        ExplainOptions options;
        options.ask = [&](PassphraseBuffer& out) {
            ++asks;
            std::strcpy(out.text, test::passphrase);
            return true;
        };
        const ExplainReport report = explain_file(fixture(c.file).c_str(), options);
        EXPECT_EQ(asks, c.asked ? 1 : 0) << c.file;
        EXPECT_EQ(report.passphrase, c.asked ? PassphraseUse::asked : PassphraseUse::not_given) << c.file;
        EXPECT_EQ(report.passphrase_needed, c.asked) << c.file;
    }
}

TEST(ExplainPassphrase, AnAskThatGetsNothingLeavesTheEmptyPassphrase)
{
    ExplainOptions options;
    options.ask = [](PassphraseBuffer& /*out*/) { return false; };
    const ExplainReport report = explain_file(fixture("rsa-aes-256-cbc.pem").c_str(), options);
    EXPECT_EQ(report.passphrase, PassphraseUse::not_given);
    EXPECT_EQ(report.key.finding, Finding::empty_passphrase);
    EXPECT_NE(report.reason.find("no terminal"), std::string::npos);
}

struct BlockRow {
    long line;
    const char* label;
    BlockRole suits;
    const char* cipher;  // nullptr: no DEK-Info
    bool cipher_accepted;
    BlockRole decides;
    bool malformed;
};

struct ListingCase {
    const char* file;
    std::vector<BlockRow> rows;
};

std::ostream& operator<<(std::ostream& out, const ListingCase& c) { return out << c.file; }

class ListsBlocks : public ::testing::TestWithParam<ListingCase> {};

const BlockRole key = BlockRole::key;
const BlockRole certificate = BlockRole::certificate;
const BlockRole none = BlockRole::none;

const ListingCase listing_cases[] = {
    {"rsa-aes-256-cbc.pem",
     {{1, "RSA PRIVATE KEY", key, "AES-256-CBC", true, key, false},
      {19, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    // The key read fails, so the certificate read never happens.
    {"two-keys-first-unsupported.pem",
     {{1, "RSA PRIVATE KEY", key, "BF-CBC", false, key, false},
      {19, "RSA PRIVATE KEY", key, "AES-256-CBC", true, none, false},
      {37, "CERTIFICATE", certificate, nullptr, false, none, false}}},
    {"request-first.pem",
     {{1, "CERTIFICATE REQUEST", none, nullptr, false, none, false},
      {11, "RSA PRIVATE KEY", key, "AES-256-CBC", true, key, false},
      {29, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    {"trusted-then-certificate.pem",
     {{1, "RSA PRIVATE KEY", key, "AES-256-CBC", true, key, false},
      {19, "TRUSTED CERTIFICATE", none, nullptr, false, none, false},
      {31, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    {"rsa-rc4-no-comma.pem",
     {{1, "RSA PRIVATE KEY", key, "RC4", true, key, false},
      {19, "CERTIFICATE", certificate, nullptr, false, certificate, false}}},
    // Nothing is listed past the malformed block, which decides the key read.
    {"malformed-block-first.pem", {{1, "CERTIFICATE REQUEST", none, nullptr, false, key, true}}},
};

TEST_P(ListsBlocks, EachBlockWithWhatItSuitsAndWhichReadItDecides)
{
    const ListingCase& c = GetParam();
    const ExplainReport report = explain(fixture(c.file), test::passphrase);
    ASSERT_EQ(report.blocks.size(), c.rows.size());
    for (std::size_t index = 0; index < c.rows.size(); ++index) {
        const BlockRow& row = c.rows[index];
        const ListedBlock& block = report.blocks[index];
        SCOPED_TRACE("block at line " + std::to_string(row.line));
        EXPECT_EQ(block.line, row.line);
        EXPECT_EQ(block.label, row.label);
        EXPECT_EQ(block.suits, row.suits);
        EXPECT_EQ(block.encrypted, row.cipher != nullptr);
        EXPECT_EQ(block.cipher, row.cipher != nullptr ? row.cipher : "");
        EXPECT_EQ(block.cipher_accepted, row.cipher_accepted);
        EXPECT_EQ(block.decides, row.decides);
        EXPECT_EQ(block.malformed, row.malformed);
    }
    EXPECT_EQ(report.listing_end, c.rows.back().malformed ? ListingEnd::malformed_block : ListingEnd::input_ended);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListsBlocks, ::testing::ValuesIn(listing_cases));

// The listing reads headers with the checker's own grammar: a key block
// whose headers the checker refuses is never listed with an accepted cipher.
TEST(ExplainListing, RefusedHeadersAreListedAsRefusedWhateverCipherTheyName)
{
    const std::string accepted = "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,";
    const struct {
        const char* name;
        std::string headers;
    } variants[] = {
        {"DEK-Info alone", "DEK-Info: AES-256-CBC,"},
        {"Proc-Type after DEK-Info", "DEK-Info: AES-256-CBC,0\nProc-Type: 4,ENCRYPTED\nX-IV: "},
        {"MIC-ONLY", "Proc-Type: 4,MIC-ONLY\nDEK-Info: AES-256-CBC,"},
        {"another header between", "Proc-Type: 4,ENCRYPTED\nComment: x\nDEK-Info: AES-256-CBC,"},
        {"lower case", "proc-type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"},
    };
    const std::string original = read_text(fixture("rsa-aes-256-cbc.pem"));
    ASSERT_NE(original.find(accepted), std::string::npos);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        std::string content = original;
        const TemporaryFile file(content.replace(content.find(accepted), accepted.size(), variant.headers));
        const ExplainReport report = explain(file.path, test::passphrase);
        ASSERT_FALSE(report.blocks.empty());
        EXPECT_EQ(report.key.finding, Finding::headers_not_accepted);
        EXPECT_TRUE(report.blocks.front().encrypted);
        EXPECT_FALSE(report.blocks.front().headers_accepted);
        EXPECT_FALSE(report.blocks.front().cipher_accepted);
        EXPECT_EQ(report.blocks.front().cipher, "");
        EXPECT_FALSE(report.passphrase_needed);
    }
}

TEST(ExplainListing, ManyBlocksAreCountedPastTheLimitButTheDecidingOnesStayListed)
{
    std::string content;
    for (int index = 0; index < 1500; ++index)
        content += "-----BEGIN UNRELATED-----\nAAAA\n-----END UNRELATED-----\n";
    const TemporaryFile file(content + read_text(fixture("rsa-plain.pem")));
    const ExplainReport report = explain(file.path, "");
    EXPECT_TRUE(report.accepted);
    EXPECT_EQ(report.blocks.size() + report.blocks_not_listed, 1502U);
    EXPECT_LT(report.blocks.size(), 1500U);
    ASSERT_GE(report.blocks.size(), 2U);
    EXPECT_EQ(report.blocks[report.blocks.size() - 2].decides, BlockRole::key);
    EXPECT_EQ(report.blocks.back().decides, BlockRole::certificate);
    EXPECT_EQ(report.blocks.back().line, 1500 * 3 + 16);
}

TEST(ExplainWarnings, AnUnencryptedKeyThatOthersMayReadOnlyWhenTheyMay)
{
    const TemporaryFile file(read_text(fixture("rsa-plain.pem")));
    for (const mode_t mode : {0600, 0640, 0604}) {
        chmod(file.path.c_str(), mode);
        const std::string warnings = joined(explain(file.path, "").warnings);
        EXPECT_EQ(warnings.find("chmod go-rwx") != std::string::npos, mode != 0600) << std::oct << mode;
    }
    chmod(file.path.c_str(), 0644);
    const std::string encrypted = joined(explain(fixture("rsa-aes-256-cbc.pem"), test::passphrase).warnings);
    EXPECT_EQ(encrypted.find("chmod"), std::string::npos);
}

// A 2048-bit key whose certificate is signed with SHA-1, made by the
// openssl command.
TEST(ExplainWarnings, SignatureWithSha1ButNoSmallKey)
{
    const TemporaryFile key("");
    const TemporaryFile certificate("");
    const std::string command = "openssl req -x509 -sha1 -newkey rsa:2048 -nodes -subj /CN=sha1 -days 30 -keyout '" +
                                key.path + "' -out '" + certificate.path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const TemporaryFile file(read_text(key.path) + read_text(certificate.path));
    chmod(file.path.c_str(), 0600);
    const ExplainReport report = explain(file.path, "");
    EXPECT_TRUE(report.accepted);
    EXPECT_EQ(
        report.warnings,
        std::vector<std::string>{"the certificate is signed with SHA1 (sha1WithRSAEncryption), which clients refuse"});
}

// The report as write_text renders it.
std::string rendered(const ExplainReport& report)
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
void expect_harmless(const std::string& text)
{
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte > 0x9F)))
            << "byte " << static_cast<unsigned>(byte) << " in " << text;
    }
}

TEST(ExplainOutput, HostileLabelsStayValidJsonAndHarmlessText)
{
    const std::string label = "A\x1b[31m\xff\xfe\xc2\x9b\x9b"
                              "2J";
    const TemporaryFile file("-----BEGIN " + label + "-----\nAAAA\n-----END " + label + "-----\n");
    const ExplainReport report = explain(file.path, "");
    ASSERT_EQ(report.blocks.size(), 1U);
    const nlohmann::json parsed = nlohmann::json::parse(to_json_line(report));
    EXPECT_EQ(parsed["blocks"][0]["label"].get<std::string>().substr(0, 2), "A\x1b");
    EXPECT_FALSE(parsed["accepted"].get<bool>());

    const std::string text = rendered(report);
    expect_harmless(text);
    EXPECT_NE(text.find("A\\x1B[31m\\xFF\\xFE\\xC2\\x9B\\x9B2J"), std::string::npos) << text;
}

// Control characters are escaped whether raw bytes or UTF-8 characters;
// any other UTF-8 character stays, and every byte outside one is escaped.
TEST(ExplainOutput, PrintableEscapesControlsAndKeepsUtf8)
{
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"plain.pem", "plain.pem"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},
        {"csi\x9b"
         "2J",
         "csi\\x9B2J"},
        {"nel\xc2\x85", "nel\\xC2\\x85"},
        {"csi\xc2\x9b", "csi\\xC2\\x9B"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"latin1 caf\xe9", "latin1 caf\\xE9"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.raw), c.shown);
}

// A file name that is not UTF-8 is shown with U+FFFD in `file`; `file_bytes`
// holds it exactly, so that the file can be found again.
TEST(ExplainOutput, JsonFileBytesGiveTheNameBack)
{
    const std::string name = "/nonexistent/caf\xe9\\x41 \xc3\xa9\x9b.pem";
    const ExplainReport report = explain(name, "");
    const nlohmann::json parsed = nlohmann::json::parse(to_json_line(report));
    const std::string exact = parsed["file_bytes"].get<std::string>();
    EXPECT_EQ(exact, "/nonexistent/caf\\xE9\\\\x41 \xc3\xa9\\x9B.pem");
    std::string decoded;
    for (std::size_t index = 0; index < exact.size(); ++index) {
        if (exact[index] != '\\') {
            decoded += exact[index];
        } else if (exact[++index] == '\\') {
            decoded += '\\';
        } else {
            decoded += static_cast<char>(std::stoi(exact.substr(index + 1, 2), nullptr, 16));
            index += 2;
        }
    }
    EXPECT_EQ(decoded, name);
    EXPECT_NE(parsed["file"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
}

// What the shell makes of `word`, run as printf's argument.
std::string shell_reads(const std::string& word)
{
    const TemporaryFile script("printf %s " + word);
    return test::shell_output("sh " + script.path);
}

// The remedy's command names the file so that the shell reads back the
// same name, whatever it holds.
TEST(ExplainRemedies, ShellReadsTheFileNameBack)
{
    char folder[] = "/tmp/quorvane-names-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string certificate = read_text(fixture("certificate-only.pem"));
    for (const char* name : {"with space.pem", "it's.pem", "$HOME`id`.pem", "new\nline.pem", "back\\slash *.pem", "'",
                             "caf\xe9\x9b.pem"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(folder) + "/" + name;
        write_file(path, certificate);
        const ExplainReport report = explain(path, "");
        static constexpr char before[] = "quorvane-convert KEYFILE ";
        static constexpr char after[] = " combined.pem";
        const std::size_t start = report.remedy.find(before);
        const std::size_t end = report.remedy.rfind(after);
        ASSERT_NE(start, std::string::npos) << report.remedy;
        ASSERT_NE(end, std::string::npos) << report.remedy;
        const std::string word = report.remedy.substr(start + sizeof before - 1, end - start - (sizeof before - 1));
        EXPECT_EQ(shell_reads(word), path);
        expect_harmless(rendered(report));
        std::remove(path.c_str());
    }
    rmdir(folder);
}

// Input that cannot be read twice: the tool's certificate read sees what
// its key read left. The explainer's lines are the check's on the same
// kind of input, and its reason says why.
TEST(ExplainStream, LinesAreTheChecksOnAPipe)
{
    // The fixture written whole into a fresh pipe, named as /dev/fd/N; the
    // read end is closed when it goes.
    struct Pipe {
        int ends[2] = {-1, -1};
        explicit Pipe(const std::string& content)
        {
            if (pipe(ends) != 0)
                return;
            EXPECT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(ends[1]);
        }
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;
        ~Pipe() { close(ends[0]); }
        [[nodiscard]] std::string path() const { return "/dev/fd/" + std::to_string(ends[0]); }
    };
    const struct {
        const char* file;
        const char* in_reason;
        std::size_t blocks;
    } cases[] = {
        {"rsa-plain.pem", "a stream cannot be read again", 1},
        {"ec-plain.pem", "a stream cannot be read again", 1},
        {"certificate-only.pem", "no block labelled", 0},
        {"rsa-aes-256-cbc.pem", "none is asked for a stream", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string content = read_text(fixture(c.file));
        const Pipe checked(content);
        PassphraseBuffer empty;
        const CheckReport check =
            check_credentials(checked.path().c_str(), empty, [](PassphraseBuffer&) { return false; });
        std::vector<std::string> lines;
        for (const char* line : failure_lines(check))
            lines.emplace_back(line);

        const Pipe explained(content);
        ExplainOptions options;
        options.ask = [](PassphraseBuffer&) {
            ADD_FAILURE() << "asked for a stream";
            return false;
        };
        const ExplainReport report = explain_file(explained.path().c_str(), options);
        EXPECT_EQ(report.lines, lines);
        EXPECT_EQ(report.listing_end, ListingEnd::stream);
        EXPECT_NE(report.reason.find(c.in_reason), std::string::npos) << report.reason;
        EXPECT_EQ(report.blocks.size(), c.blocks);
        for (const ListedBlock& block : report.blocks)
            EXPECT_NE(block.decides, BlockRole::none);
    }
}

TEST(ExplainOutput, JsonCarriesEveryField)
{
    const ExplainReport report = explain(fixture("two-keys-first-other-passphrase.pem"), test::passphrase);
    const nlohmann::json parsed = nlohmann::json::parse(to_json_line(report));
    EXPECT_EQ(parsed["file"], fixture("two-keys-first-other-passphrase.pem"));
    EXPECT_EQ(parsed["accepted"], false);
    EXPECT_EQ(parsed["lines"], nlohmann::json::array({message::no_key_in_file, message::key_not_loaded}));
    EXPECT_EQ(parsed["reason"], report.reason);
    EXPECT_EQ(parsed["remedy"], report.remedy);
    EXPECT_EQ(parsed["key_finding"], "decryption_failed");
    EXPECT_TRUE(parsed["certificate_finding"].is_null());
    EXPECT_EQ(parsed["passphrase"], "given");
    EXPECT_EQ(parsed["listing_end"], "end of file");
    EXPECT_EQ(parsed["blocks_not_listed"], 0);
    EXPECT_EQ(parsed["warnings"].size(), report.warnings.size());
    ASSERT_EQ(parsed["blocks"].size(), 3U);
    EXPECT_EQ(parsed["blocks"][0], nlohmann::json({{"line", 1},
                                                   {"label", "RSA PRIVATE KEY"},
                                                   {"suits", "key"},
                                                   {"headers_accepted", true},
                                                   {"cipher", "AES-256-CBC"},
                                                   {"cipher_accepted", true},
                                                   {"decides", "key"},
                                                   {"malformed", false}}));
    EXPECT_TRUE(parsed["blocks"][2]["headers_accepted"].is_null());
    EXPECT_TRUE(parsed["blocks"][2]["cipher"].is_null());
    EXPECT_TRUE(parsed["blocks"][2]["cipher_accepted"].is_null());
    EXPECT_TRUE(parsed["blocks"][2]["decides"].is_null());
}

test::CommandRun run_command(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "quorvane-explain");
    return test::run_command(run_explain, std::move(arguments));
}

TEST(ExplainCommand, StatusAndOutputs)
{
    const TemporaryFile passphrase_file(std::string(test::passphrase) + "\n");
    const TemporaryFile crlf_passphrase_file(std::string(test::passphrase) + "\r\n");
    const std::string accepted = fixture("rsa-aes-256-cbc.pem");
    const std::string refused = fixture("rsa-bf-cbc.pem");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* in_output;  // on standard output
        const char* in_errors;  // on standard error
    } const cases[] = {
        {{}, 2, "", "usage: quorvane-explain"},
        {{"--json"}, 2, "", "usage: quorvane-explain"},
        {{"--unknown", accepted}, 2, "", "usage: quorvane-explain"},
        {{accepted, "--passphrase-file"}, 2, "", "usage: quorvane-explain"},
        {{"--passphrase-file", fixture("no-such-passphrase-file"), accepted}, 2, "", "quorvane-explain: "},
        {{"--help"}, 0, "--passphrase-file FILE", ""},
        {{"--version"}, 0, "quorvane-explain " QUORVANE_VERSION "\n", ""},
        {{"--passphrase-file", passphrase_file.path, accepted}, 0, ": accepted\n", ""},
        {{"--passphrase-file", passphrase_file.path, accepted, refused}, 1, ": not accepted\n", ""},
        {{"--json", "--passphrase-file", passphrase_file.path, accepted, accepted}, 0, "\"accepted\":true", ""},
        {{fixture("rsa-plain.pem"), "--json"}, 0, "\"passphrase\":\"not given\"", ""},
        {{"--passphrase-file", crlf_passphrase_file.path, accepted},
         0,
         ": accepted\n",
         "quorvane-explain: warning: the passphrase file "},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += "[" + argument.substr(argument.rfind('/') + 1) + "]";
        SCOPED_TRACE(shown);
        const test::CommandRun run = run_command(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.standard_output.find(c.in_output), std::string::npos) << run.standard_output;
        EXPECT_NE(run.error_output.find(c.in_errors), std::string::npos) << run.error_output;
        if (c.status == 2) {
            EXPECT_EQ(run.standard_output, "");
        }
    }
}

TEST(ExplainCommand, JsonIsOneObjectPerFileAndLine)
{
    const TemporaryFile passphrase_file(std::string(test::passphrase) + "\n");
    const std::vector<std::string> files = {fixture("rsa-aes-256-cbc.pem"), fixture("pkcs8-pbes2-aes.pem"),
                                            fixture("expired-certificate.pem")};
    std::vector<std::string> arguments = {"--json", "--passphrase-file", passphrase_file.path};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const test::CommandRun run = run_command(arguments);
    EXPECT_EQ(run.status, 1);
    std::istringstream lines(run.standard_output);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        ASSERT_LT(index, files.size());
        const nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed["file"], files[index]);
        EXPECT_EQ(parsed["accepted"], index != 1);
    }
    EXPECT_EQ(index, files.size());
}

// The text of `file` from its first "-----BEGIN `label`-----" line on.
std::string block_of(const std::string& file, const std::string& label)
{
    const std::string text = read_text(fixture(file));
    const std::size_t begin = text.find("-----BEGIN " + label + "-----");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

// The reason names the first TRUSTED CERTIFICATE block, not a later one.
TEST(ExplainReasons, TrustedOnlyReasonNamesTheFirstTrustedBlock)
{
    const TemporaryFile file(read_text(fixture("trusted-certificate.pem")) +
                             block_of("trusted-certificate.pem", "TRUSTED CERTIFICATE"));
    const ExplainReport report = explain(file.path, test::passphrase);
    EXPECT_NE(report.reason.find("(the first at line 19)"), std::string::npos) << report.reason;
}

// The tool opens only a traditional key block with the passphrase: a
// PKCS#8 block with encryption headers fails whatever it is, so the
// explainer has no passphrase to ask for.
TEST(ExplainPassphrase, NoneAskedForAKeyTheToolNeverDecrypts)
{
    int asks = 0;
    ExplainOptions options;
    options.ask = [&](PassphraseBuffer& out) {
        ++asks;
        std::snprintf(out.text, sizeof out.text, "%s", test::passphrase);
        return true;
    };
    const ExplainReport report = explain_file(fixture("pkcs8-with-encryption-headers.pem").c_str(), options);
    EXPECT_EQ(asks, 0);
    EXPECT_FALSE(report.passphrase_needed);
    EXPECT_EQ(report.passphrase, PassphraseUse::not_given);
}

// The warning names the first five later key blocks and counts the rest.
TEST(ExplainWarnings, LaterKeysWarningNamesFiveAndCountsTheRest)
{
    const std::string key = read_text(fixture("key-only.pem"));
    const long key_lines = static_cast<long>(std::count(key.begin(), key.end(), '\n'));
    std::string content;
    for (int copy = 0; copy < 8; ++copy)
        content += key;
    const TemporaryFile file(content + read_text(fixture("certificate-only.pem")));
    std::string named;
    for (long copy = 1; copy <= 5; ++copy)
        named += (copy > 1 ? ", " : "") + std::to_string(copy * key_lines + 1);
    const ExplainReport report = explain(file.path, test::passphrase);
    std::string warnings;
    for (const std::string& warning : report.warnings)
        warnings += warning + "\n";
    EXPECT_NE(warnings.find("later key blocks are never tried (line " + named + " and 2 more)"), std::string::npos)
        << warnings;
}

// The cipher column and the JSON "cipher" field of a key block, from what
// the checker makes of its headers: a cipher outside the eight is named and
// marked refused; headers the checker refuses name no cipher at all.
TEST(ExplainOutput, CipherOfABlockAsTheCheckerReadsItsHeaders)
{
    std::string refused_headers = read_text(fixture("rsa-aes-256-cbc.pem"));
    const std::string proc_type = "Proc-Type: 4,ENCRYPTED\n";
    ASSERT_NE(refused_headers.find(proc_type), std::string::npos);
    refused_headers.erase(refused_headers.find(proc_type), proc_type.size());
    const TemporaryFile headers_refused(refused_headers);
    const struct {
        std::string path;
        const char* column;  // the cipher column of the text listing
        nlohmann::json cipher;
        nlohmann::json cipher_accepted;
    } cases[] = {
        {fixture("rsa-aes-256-cbc.pem"), " AES-256-CBC  ", "AES-256-CBC", true},
        {fixture("rsa-bf-cbc.pem"), " BF-CBC (refused)  ", "BF-CBC", false},
        {headers_refused.path, " headers (refused)  ", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ExplainReport report = explain(c.path, test::passphrase);
        ASSERT_FALSE(report.blocks.empty());
        const std::string text = rendered(report);
        const std::size_t key_row = text.find(" RSA PRIVATE KEY ");
        ASSERT_NE(key_row, std::string::npos) << text;
        const std::string row = text.substr(key_row, text.find('\n', key_row) - key_row);
        EXPECT_NE(row.find(c.column), std::string::npos) << row;
        const nlohmann::json block = nlohmann::json::parse(to_json_line(report))["blocks"][0];
        EXPECT_EQ(block["cipher"], c.cipher) << block;
        EXPECT_EQ(block["cipher_accepted"], c.cipher_accepted) << block;
    }
}

// An encrypted PKCS#8 key in DER, made by the openssl command: the reason
// names its form whole.
TEST(ExplainReasons, EncryptedPkcs8KeyInDer)
{
    const TemporaryFile der("");
    const std::string command = "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:" + std::string(test::passphrase) +
                                " -outform DER -in '" + fixture("rsa-plain.pem") + "' -out '" + der.path +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const ExplainReport report = explain(der.path, test::passphrase);
    EXPECT_FALSE(report.accepted);
    EXPECT_EQ(report.reason, der.path + " is an encrypted PKCS#8 private key in DER, not PEM text, and it holds no "
                                        "certificate: Quorvane reads only PEM blocks");
    // No certificate beside it: the key goes with the file of its
    // certificate, which the user is told how to find, into a new file.
    EXPECT_NE(report.remedy.find("quorvane-convert " + der.path + " CERTFILE " + der.path + "+cert.pem"),
              std::string::npos)
        << report.remedy;
}

// The convert command a remedy gives reads the passphrase from the file the
// explainer was given.
TEST(ExplainCommand, RemedyCarriesThePassphraseFileGiven)
{
    // A name the shell must have quoted.
    char folder[] = "/tmp/quorvane-explain-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string passphrase_file = std::string(folder) + "/it's the pass";
    write_file(passphrase_file, std::string(test::passphrase) + "\n");
    const std::string refused = fixture("rsa-bf-cbc.pem");
    const test::CommandRun run = run_command({"--passphrase-file", passphrase_file, refused});
    std::remove(passphrase_file.c_str());
    rmdir(folder);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standard_output.find("  remedy: convert it: quorvane-convert --passphrase-file " +
                                       shell_word(passphrase_file) + " " + shell_word(refused) + " "),
              std::string::npos)
        << run.standard_output;
}

}  // namespace
}  // namespace quorvane

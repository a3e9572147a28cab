#include <functional>
#include <memory>
#include <utility>

#include "explain_test_support.h"

namespace quorvane {
namespace {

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

// A passphrase source whose terminal is `answer`, given the phrase buffer.
std::unique_ptr<PassphraseSource> asking(std::function<bool(char* phrase)> answer)
{
    auto source = std::make_unique<PassphraseSource>();
    source->ask = [answer = std::move(answer)](const char* /*prompt*/, char* phrase, std::size_t /*capacity*/) {
        return answer(phrase);
    };
    return source;
}

// A source whose terminal answers the fixtures' passphrase, counted in `asks`.
std::unique_ptr<PassphraseSource> answering(int& asks)
{
    return asking([&asks](char* phrase) {
        ++asks;
        std::strcpy(phrase, test::passphrase);
        return true;
    });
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
        const auto source = answering(asks);
        ExplainOptions options;
        options.passphrase = source.get();
        const ExplainReport report = explain_file(fixture(c.file).c_str(), options);
        EXPECT_EQ(asks, c.asked ? 1 : 0) << c.file;
        EXPECT_EQ(report.passphrase, c.asked ? PassphraseUse::asked : PassphraseUse::not_given) << c.file;
        EXPECT_EQ(report.passphrase_needed, c.asked) << c.file;
    }
}

// One passphrase is asked for the run: the first file that needs it asks,
// the next takes it.
TEST(ExplainPassphrase, AskedOnceForEveryFileThatNeedsIt)
{
    int asks = 0;
    const auto source = answering(asks);
    ExplainOptions options;
    options.passphrase = source.get();
    for (const char* file : {"rsa-plain.pem", "rsa-aes-256-cbc.pem", "rsa-des-cbc.pem"})
        explain_file(fixture(file).c_str(), options);
    const ExplainReport report = explain_file(fixture("rsa-aes-256-cbc.pem").c_str(), options);
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(report.passphrase, PassphraseUse::asked);
    EXPECT_TRUE(report.accepted);
}

TEST(ExplainPassphrase, AnAskThatGetsNothingLeavesTheEmptyPassphrase)
{
    const auto source = asking([](char* /*phrase*/) { return false; });
    ExplainOptions options;
    options.passphrase = source.get();
    const ExplainReport report = explain_file(fixture("rsa-aes-256-cbc.pem").c_str(), options);
    EXPECT_EQ(report.passphrase, PassphraseUse::not_given);
    EXPECT_EQ(report.key.finding, Finding::empty_passphrase);
    EXPECT_NE(report.reason.find("no terminal"), std::string::npos);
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
        const auto source = asking([](char* /*phrase*/) {
            ADD_FAILURE() << "asked for a stream";
            return false;
        });
        ExplainOptions options;
        options.passphrase = source.get();
        const ExplainReport report = explain_file(explained.path().c_str(), options);
        EXPECT_EQ(report.lines, lines);
        EXPECT_EQ(report.listing_end, ListingEnd::stream);
        EXPECT_NE(report.reason.find(c.in_reason), std::string::npos) << report.reason;
        EXPECT_EQ(report.blocks.size(), c.blocks);
        for (const ListedBlock& block : report.blocks)
            EXPECT_NE(block.decides, BlockRole::none);
    }
}

// The tool opens only a traditional key block with the passphrase: a
// PKCS#8 block with encryption headers fails whatever it is, so the
// explainer has no passphrase to ask for.
TEST(ExplainPassphrase, NoneAskedForAKeyTheToolNeverDecrypts)
{
    int asks = 0;
    const auto source = answering(asks);
    ExplainOptions options;
    options.passphrase = source.get();
    const ExplainReport report = explain_file(fixture("pkcs8-with-encryption-headers.pem").c_str(), options);
    EXPECT_EQ(asks, 0);
    EXPECT_FALSE(report.passphrase_needed);
    EXPECT_EQ(report.passphrase, PassphraseUse::not_given);
}

}  // namespace
}  // namespace quorvane

/*
 * Calls the command's entry point, run_explain, with whole argument lists and checks what a user
 * or script would see: the exit status, standard output and standard error. Status 0 means every
 * file was accepted or help or version was shown, 1 that some file was not accepted, and 2 that
 * the arguments or the passphrase file could not be used. The tests write passphrase files of
 * their own and take the files to explain from the fixtures.
 */
#include "explain_test_support.h"

namespace quorvane {
namespace {

// Puts the program name in front, as argv[0], so callers list only the real arguments. The list is
// taken by value, which leaves the caller's own copy unchanged.
test::CommandRun run_command(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "quorvane-explain");
    return test::run_command(run_explain, std::move(arguments));
}

TEST(ExplainCommand, StatusAndOutputs)
{
    const TemporaryFile passphrase_file(std::string(test::passphrase) + "\n");
    // The carriage return is dropped from the passphrase, as the key still opens, but the command
    // warns about it on standard error and keeps status 0.
    const TemporaryFile crlf_passphrase_file(std::string(test::passphrase) + "\r\n");
    const std::string accepted = fixture("rsa-aes-256-cbc.pem");
    const std::string refused = fixture("rsa-bf-cbc.pem");
    // One refused file is enough for status 1, even after an accepted one, and options may come
    // before or after the files.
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
        // Shortens paths in the failure trace to the file name. For an argument without a slash,
        // rfind gives npos and npos + 1 wraps to 0, so "--json" is kept whole.
        for (const std::string& argument : c.arguments)
            shown += "[" + argument.substr(argument.rfind('/') + 1) + "]";
        SCOPED_TRACE(shown);
        const test::CommandRun run = run_command(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.standard_output.find(c.in_output), std::string::npos) << run.standard_output;
        EXPECT_NE(run.error_output.find(c.in_errors), std::string::npos) << run.error_output;
        // The searches above show only that a text is present. With status 2 nothing at all may
        // reach standard output, so that a script reading it never takes an error for a result.
        if (c.status == 2) {
            EXPECT_EQ(run.standard_output, "");
        }
    }
}

TEST(ExplainCommand, JsonIsOneObjectPerFileAndLine)
{
    const TemporaryFile passphrase_file(std::string(test::passphrase) + "\n");
    // The order matters: the refused file is in the middle, at index 1, which the check on
    // "accepted" below relies on. The expired certificate still counts as accepted.
    const std::vector<std::string> files = {fixture("rsa-aes-256-cbc.pem"), fixture("pkcs8-pbes2-aes.pem"),
                                            fixture("expired-certificate.pem")};
    std::vector<std::string> arguments = {"--json", "--passphrase-file", passphrase_file.path};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const test::CommandRun run = run_command(arguments);
    EXPECT_EQ(run.status, 1);
    std::istringstream lines(run.standard_output);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        // Stops before files[index] is read out of range if the command prints more lines than
        // files; the comparison after the loop catches too few.
        ASSERT_LT(index, files.size());
        // parse throws on text that is not one complete JSON value, so an object spread over
        // several lines fails here.
        const nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_EQ(parsed["file"], files[index]);
        EXPECT_EQ(parsed["accepted"], index != 1);
    }
    EXPECT_EQ(index, files.size());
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
    // The command has finished and its output is held in run, so the file and folder can go before
    // the checks, and a failed check leaves nothing behind.
    std::remove(passphrase_file.c_str());
    rmdir(folder);
    EXPECT_EQ(run.status, 1);
    // The passphrase file must come before the input file, each quoted for the shell. The closing
    // space shows that another argument, the output file, follows.
    EXPECT_NE(run.standard_output.find("  remedy: convert it: quorvane-convert --passphrase-file " +
                                       shell_word(passphrase_file) + " " + shell_word(refused) + " "),
              std::string::npos)
        << run.standard_output;
}

}  // namespace
}  // namespace quorvane

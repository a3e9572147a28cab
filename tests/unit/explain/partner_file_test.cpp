// The look for a file's other half in its folder, on the layouts the tools
// that write such files really leave: certbot's live/ links into archive/,
// easy-rsa's regular files. Every key and certificate is made by the
// openssl command in a folder of the test's own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_run.h"
#include "convert.h"
#include "explain_file.h"
#include "folder_test.h"
#include "partner_file.h"
#include "test_support.h"
#include "tool_made_files.h"

namespace quorvane {
namespace {

using test::read_text;
using test::write_text;

class PartnerFileTest : public test::FormsTest {
  protected:
    // A certificate authority (ca.key, ca.crt) in the folder, for `leaf`.
    void make_authority() const
    {
        ASSERT_TRUE(make("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=partner-ca "
                         "-days 30"));
    }

    // In `where`, privkey.pem and cert.pem of a key `name` issued by the
    // authority, and chain.pem and fullchain.pem as an ACME client writes them.
    void make_lineage_files(const std::string& where, const std::string& name) const
    {
        ASSERT_TRUE(make("mkdir -p '" + where + "' && cd '" + where +
                         "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout privkey.pem "
                         "-out request.csr -subj /CN=" +
                         name + " && openssl x509 -req -in request.csr -CA '" + folder + "/ca.crt' -CAkey '" + folder +
                         "/ca.key' -CAcreateserial -CAserial '" + folder + "/ca.srl' -days 30 -out cert.pem && cp '" +
                         folder + "/ca.crt' chain.pem && cat cert.pem chain.pem > fullchain.pem && rm request.csr"));
    }

    // certbot's layout of the lineage `name`: the files in
    // archive/NAME/{privkey1,cert1,chain1,fullchain1}.pem, and in
    // live/NAME/ a relative symbolic link to each.
    void make_certbot_lineage(const std::string& name) const
    {
        const std::string archive = "archive/" + name;
        make_lineage_files(archive, name);
        std::filesystem::create_directories(path("live/" + name));
        for (const char* file : {"privkey", "cert", "chain", "fullchain"}) {
            std::filesystem::rename(path(archive + "/" + file + ".pem"), path(archive + "/" + file + "1.pem"));
            std::filesystem::create_symlink("../../archive/" + name + "/" + file + "1.pem",
                                            path("live/" + name + "/" + file + ".pem"));
        }
    }

    // The explainer's remedy for `file`, named relative to the folder.
    [[nodiscard]] std::string remedy_for(const std::string& file, PartnerIndex* partners = nullptr) const
    {
        const std::string previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        ExplainOptions options;
        options.partners = partners;
        const ExplainReport report = explain_file(file.c_str(), options);
        std::filesystem::current_path(previous);
        return report.remedy;
    }

    // The command a remedy ends with, its words as the shell reads them in
    // `where`, one a line.
    [[nodiscard]] static std::string command_words(const std::string& where, const std::string& remedy)
    {
        return test::shell_output("cd '" + where + "' && printf '%s\\n' " +
                                  remedy.substr(remedy.rfind("quorvane-convert ")));
    }

    // That command run in the folder, writing the key unencrypted as it is.
    [[nodiscard]] test::CommandRun run_remedy_command(const std::string& remedy) const
    {
        const std::string words = command_words(folder, remedy);
        std::vector<std::string> arguments = {"quorvane-convert", "--unencrypted"};
        for (std::size_t at = words.find('\n') + 1; at < words.size(); at = words.find('\n', at) + 1)
            arguments.push_back(words.substr(at, words.find('\n', at) - at));
        const std::string previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        test::CommandRun run = test::run_command(run_convert, arguments);
        std::filesystem::current_path(previous);
        return run;
    }
};

// The links of live/ are followed to the files of archive/, and the
// command names the links, which certbot points at each renewal's files.
TEST_F(PartnerFileTest, CertbotLinksNamedByTheLinks)
{
    make_authority();
    make_certbot_lineage("example.com");
    EXPECT_EQ(remedy_for("live/example.com/privkey.pem"),
              "its certificate is in live/example.com/fullchain.pem: convert the two into a new file: "
              "quorvane-convert live/example.com/privkey.pem live/example.com/fullchain.pem "
              "live/example.com/privkey+fullchain.pem");
    EXPECT_EQ(remedy_for("live/example.com/cert.pem"),
              "its key is in live/example.com/privkey.pem: convert the two into a new file: quorvane-convert "
              "live/example.com/privkey.pem live/example.com/cert.pem live/example.com/privkey+cert.pem");
    const test::CommandRun run = run_remedy_command(remedy_for("live/example.com/privkey.pem"));
    EXPECT_EQ(run.status, convert_succeeded) << run.error_output;
}

// easy-rsa writes regular files, the key in pki/private and the
// certificate in pki/issued: beside each other they are found.
TEST_F(PartnerFileTest, EasyRsaRegularFiles)
{
    const char* easyrsa = "/usr/share/easy-rsa/easyrsa";
    if (!std::filesystem::exists(easyrsa))
        GTEST_SKIP() << "easy-rsa is not installed (Debian package easy-rsa)";
    ASSERT_TRUE(make(std::string(easyrsa) + " --batch init-pki && " + easyrsa +
                     " --batch --req-cn=partner-ca build-ca nopass && " + easyrsa +
                     " --batch build-server-full server nopass"));
    EXPECT_NE(remedy_for("pki/private/server.key").find("find the file of its certificate"), std::string::npos);
    std::filesystem::copy_file(path("pki/issued/server.crt"), path("pki/private/server.crt"));
    EXPECT_EQ(remedy_for("pki/private/server.key"),
              "its certificate is in pki/private/server.crt: convert the two into a new file: quorvane-convert "
              "pki/private/server.key pki/private/server.crt pki/private/server+server.pem");
}

// What a link may point at besides a regular file is passed over, and
// nothing is opened that could block or take a terminal.
TEST_F(PartnerFileTest, LinksToAnythingButARegularFilePassedOver)
{
    make_authority();
    make_lineage_files("elsewhere", "links.example");
    std::filesystem::create_directory(path("here"));
    std::filesystem::rename(path("elsewhere/privkey.pem"), path("here/privkey.pem"));
    ASSERT_EQ(mkfifo(path("elsewhere/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("../elsewhere", path("here/folder.pem"));
    std::filesystem::create_symlink("missing.pem", path("here/dangling.pem"));
    std::filesystem::create_symlink("loop-b.pem", path("here/loop-a.pem"));
    std::filesystem::create_symlink("loop-a.pem", path("here/loop-b.pem"));
    std::filesystem::create_symlink("../elsewhere/fifo", path("here/fifo.pem"));
    std::filesystem::create_symlink("/dev/tty", path("here/tty.pem"));
    std::filesystem::create_symlink("/dev/zero", path("here/zero.pem"));
    EXPECT_NE(remedy_for("here/privkey.pem").find("find the file of its certificate"), std::string::npos);

    std::filesystem::create_symlink("../elsewhere/cert.pem", path("here/cert.pem"));
    EXPECT_NE(remedy_for("here/privkey.pem").find("its certificate is in here/cert.pem"), std::string::npos);
}

// The look reads a key's public part from its DER where it is there (an RSA
// modulus, an EC key's public point) and decodes the key where it is not
// (PKCS#8 DSA), and a certificate's from its public key info: each shape
// finds its partner, past another key's files that sort first.
TEST_F(PartnerFileTest, EveryKeyShapeAndFormFindsItsPartner)
{
    const struct {
        const char* name;
        const char* commands;  // make key.* and cert.*; key.pem is made first, in PKCS#8
        const char* key;
        const char* certificate;
    } cases[] = {
        {"rsa_traditional", "openssl pkey -in key.pem -traditional -out key.rsa", "key.rsa", "cert.pem"},
        {"ec_traditional",
         "openssl pkey -in ec.pem -traditional -out key.ec && openssl req -x509 -key ec.pem -out "
         "cert.crt -subj /CN=ec -days 30",
         "key.ec", "cert.crt"},
        {"ec_compressed_certificate",
         "openssl ec -in ec.pem -conv_form compressed -out compressed.pem && openssl req -x509 -key compressed.pem "
         "-out cert.crt -subj /CN=compressed -days 30 && mv ec.pem key.ec && rm compressed.pem",
         "key.ec", "cert.crt"},
        {"dsa_pkcs8",
         "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param && "
         "openssl genpkey -paramfile dsa.param -out key.dsa && openssl req -x509 -key key.dsa -out "
         "cert.crt -subj /CN=dsa -days 30",
         "key.dsa", "cert.crt"},
        {"der_key", "openssl pkey -in key.pem -outform DER -out key.der", "key.der", "cert.pem"},
        {"der_certificate", "openssl x509 -in cert.pem -outform DER -out cert.der", "key.pem", "cert.der"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            std::filesystem::remove_all(entry.path());
        ASSERT_TRUE(
            make("openssl req -x509 -newkey rsa:2048 -nodes -keyout a-other.key -out a-other.crt -subj "
                 "/CN=other -days 30 && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                 "-subj /CN=leaf -days 30 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                 "-out ec.pem && " +
                 std::string(c.commands)));
        for (const char* made : {"key.pem", "cert.pem", "ec.pem", "dsa.param"})
            if (made != std::string(c.key) && made != std::string(c.certificate))
                std::filesystem::remove(path(made));
        EXPECT_NE(remedy_for(c.key).find("its certificate is in " + std::string(c.certificate) + ":"),
                  std::string::npos)
            << remedy_for(c.key);
        EXPECT_NE(remedy_for(c.certificate).find("its key is in " + std::string(c.key) + ":"), std::string::npos)
            << remedy_for(c.certificate);
    }
}

// A run reads each file of a folder once, for every file of it explained:
// what the first look read is what the second finds, though the file has
// changed since.
TEST_F(PartnerFileTest, EachFileReadOnceARun)
{
    make_authority();
    make_lineage_files("acme", "once.example");
    std::filesystem::remove(path("acme/fullchain.pem"));
    std::filesystem::copy_file(path("acme/privkey.pem"), path("acme/second.pem"));
    PartnerIndex partners;
    EXPECT_NE(remedy_for("acme/privkey.pem", &partners).find("its certificate is in acme/cert.pem"), std::string::npos);
    write_text(path("acme/cert.pem"), "replaced\n");
    EXPECT_NE(remedy_for("acme/second.pem", &partners).find("its certificate is in acme/cert.pem"), std::string::npos);
    EXPECT_EQ(partners.folders.size(), 1U);
    EXPECT_NE(remedy_for("acme/second.pem").find("find the file of its certificate"), std::string::npos);
}

// The look reads the smallest files first and stops at its budget of
// bytes: large files that fill it are read after the partner, or not.
TEST_F(PartnerFileTest, BytesOfAFolderBounded)
{
    make_authority();
    make_lineage_files("acme", "bytes.example");
    std::filesystem::remove(path("acme/fullchain.pem"));
    std::filesystem::rename(path("acme/cert.pem"), path("cert.pem"));
    const std::string certificate = read_text(path("cert.pem"));
    const std::size_t filler = partner_size_limit - certificate.size() - 1024;
    for (const char* name : {"a.pem", "b.pem"})
        write_text(path(std::string("acme/") + name), std::string(filler, '#') + "\n");
    write_text(path("acme/c.pem"), std::string(filler + 512, '#') + "\n" + certificate);
    EXPECT_NE(remedy_for("acme/privkey.pem").find("find the file of its certificate"), std::string::npos);
    std::filesystem::copy_file(path("cert.pem"), path("acme/z.pem"));
    EXPECT_NE(remedy_for("acme/privkey.pem").find("its certificate is in acme/z.pem"), std::string::npos);
}

// A name that starts with '-' is written so that the command takes it for
// a file, in the remedy's command and the combined name alike.
TEST_F(PartnerFileTest, NamesStartingWithADashRunAsWritten)
{
    make_authority();
    make_lineage_files("acme", "dash.example");
    std::filesystem::remove(path("acme/fullchain.pem"));
    std::filesystem::remove(path("acme/chain.pem"));
    std::filesystem::rename(path("acme/cert.pem"), path("-cert.pem"));
    std::filesystem::rename(path("acme/privkey.pem"), path("-key.pem"));
    const std::string remedy = remedy_for("-key.pem");
    EXPECT_EQ(remedy, "its certificate is in ./-cert.pem: convert the two into a new file: quorvane-convert "
                      "./-key.pem ./-cert.pem ./-key+-cert.pem");
    EXPECT_EQ(command_words(folder, remedy), "quorvane-convert\n./-key.pem\n./-cert.pem\n./-key+-cert.pem\n");
    const test::CommandRun run = run_remedy_command(remedy);
    EXPECT_EQ(run.status, convert_succeeded) << run.error_output;
}

using test::SeveralInputs;

// The explainer's look for the other half in the same folder, on an ACME
// client's folder.

class PartnerLook : public SeveralInputs {
  protected:
    // The explainer's remedy for `file`, named relative to the folder, or
    // to `from` when given.
    [[nodiscard]] std::string remedy_for(const std::string& file, const std::string& from = {}) const
    {
        const std::string previous = std::filesystem::current_path();
        std::filesystem::current_path(from.empty() ? folder : from);
        const ExplainReport report = explain_file(file.c_str(), ExplainOptions{});
        std::filesystem::current_path(previous);
        return report.remedy;
    }
};

TEST_F(PartnerLook, NamesThePartnerAndTheExactCommand)
{
    make_acme_folder();
    EXPECT_EQ(remedy_for("privkey.pem"), "its certificate is in fullchain.pem: convert the two into a new file: "
                                         "quorvane-convert privkey.pem fullchain.pem privkey+fullchain.pem");
    EXPECT_EQ(remedy_for("cert.pem"),
              "its key is in privkey.pem: convert the two into a new file: quorvane-convert privkey.pem cert.pem "
              "privkey+cert.pem");
    // Run from the folder above, as `quorvane-explain acme/privkey.pem`: the
    // combined file goes beside the key.
    const std::filesystem::path acme_folder(folder);
    const std::string acme = acme_folder.filename();
    EXPECT_EQ(remedy_for(acme + "/privkey.pem", acme_folder.parent_path()),
              "its certificate is in " + acme + "/fullchain.pem: convert the two into a new file: quorvane-convert " +
                  acme + "/privkey.pem " + acme + "/fullchain.pem " + acme + "/privkey+fullchain.pem");
}

TEST_F(PartnerLook, WithoutOneNamesTheFileToLookForAndNeverChangesTheUsersFile)
{
    make_acme_folder();
    for (const char* name : {"cert.pem", "chain.pem", "fullchain.pem"})
        std::filesystem::remove(path(name));
    const std::string remedy = remedy_for("privkey.pem");
    EXPECT_NE(remedy.find("find the file of its certificate"), std::string::npos) << remedy;
    EXPECT_NE(remedy.find("quorvane-convert privkey.pem CERTFILE privkey+cert.pem"), std::string::npos) << remedy;
    EXPECT_EQ(remedy.find('>'), std::string::npos) << remedy;
}

// Only files of the folder itself, not too large, and not too many, are
// looked at; no subfolder is entered and nothing blocks.
TEST_F(PartnerLook, TheLookIsBounded)
{
    make_acme_folder();
    const std::string outside = folder + "-outside";
    std::filesystem::create_directory(outside);
    std::filesystem::rename(path("cert.pem"), outside + "/cert.pem");
    for (const char* name : {"chain.pem", "fullchain.pem"})
        std::filesystem::remove(path(name));
    std::filesystem::create_directory(path("sub"));
    std::filesystem::copy_file(outside + "/cert.pem", path("sub/cert.pem"));
    write_text(path("large.pem"), read_text(outside + "/cert.pem") + std::string(partner_size_limit, '#'));
    ASSERT_EQ(mkfifo(path("fifo.pem").c_str(), 0600), 0);
    // Past the most files opened, in the order of their names.
    for (std::size_t index = 0; index < partner_files_limit; ++index)
        write_text(path("filler-" + std::to_string(1000 + index) + ".txt"), "nothing\n");
    std::filesystem::copy_file(outside + "/cert.pem", path("zz-past-the-limit.pem"));

    EXPECT_NE(remedy_for("privkey.pem").find("find the file of its certificate"), std::string::npos);

    std::filesystem::copy_file(outside + "/cert.pem", path("a-within.pem"));
    EXPECT_NE(remedy_for("privkey.pem").find("its certificate is in a-within.pem"), std::string::npos);
    std::filesystem::remove_all(outside);
}

// A file of exactly the size limit is still looked at.
TEST_F(PartnerLook, AFileOfTheSizeLimitIsLookedAt)
{
    make_acme_folder();
    for (const char* name : {"cert.pem", "chain.pem"})
        std::filesystem::remove(path(name));
    std::string chain = read_text(path("fullchain.pem"));
    const std::string comment_line = std::string(63, '#') + "\n";
    while (chain.size() + comment_line.size() <= partner_size_limit)
        chain += comment_line;
    chain += std::string(partner_size_limit - chain.size() - 1, '#') + "\n";
    ASSERT_EQ(chain.size(), partner_size_limit);
    write_text(path("fullchain.pem"), chain);
    EXPECT_EQ(remedy_for("privkey.pem"), "its certificate is in fullchain.pem: convert the two into a new file: "
                                         "quorvane-convert privkey.pem fullchain.pem privkey+fullchain.pem");
}

}  // namespace
}  // namespace quorvane

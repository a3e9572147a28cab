// Several inputs read as one, made at test time by the Debian tools that
// make them: a key and its certificates in separate files, the key taken
// from whichever holds it, its certificate first, then its chain, each once.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "test_support.h"
#include "tool_made_files.h"

namespace quorvane {
namespace {

using test::SeveralInputs;
using test::subjects;
using test::write_text;

// Runs the converter over files that openssl and easy-rsa commands make in the test's folder, then
// reads the output back to check which certificates it holds and in what order. Each test makes
// its inputs first and passes them with the output path last. The exit status is asserted before
// anything else, since the later checks depend on a finished output file. Error output is checked
// too, because it reports a key passed over or a certificate left out.
TEST_F(SeveralInputs, KeyFromAnyInputItsCertificateFirstThenItsChainEachOnce)
{
    make_acme_folder();
    // The same key in a second encoding, so that one case mixes a DER key with PEM certificates.
    ASSERT_TRUE(make("openssl pkey -in privkey.pem -outform DER -out privkey.der"));
    struct Case {
        std::vector<std::string> inputs;
        std::vector<std::string> subjects;
        const char* left_out;  // null: nothing left out
    } const cases[] = {
        {{"privkey.pem", "fullchain.pem"}, {"/CN=forms-leaf", "/CN=forms-intermediate"}, nullptr},
        {{"privkey.pem", "cert.pem", "chain.pem"}, {"/CN=forms-leaf", "/CN=forms-intermediate"}, nullptr},
        {{"chain.pem", "fullchain.pem", "cert.pem", "privkey.pem"},
         {"/CN=forms-leaf", "/CN=forms-intermediate"},
         nullptr},
        {{"privkey.der", "fullchain.pem"}, {"/CN=forms-leaf", "/CN=forms-intermediate"}, nullptr},
        {{"privkey.pem", "fullchain.pem", "root.crt"},
         {"/CN=forms-leaf", "/CN=forms-intermediate", "/CN=forms-root"},
         nullptr},
        {{"privkey.pem", "other.crt", "fullchain.pem"},
         {"/CN=forms-leaf", "/CN=forms-intermediate"},
         "left out the certificate \"/CN=forms-other\""},
    };
    for (const Case& c : cases) {
        // All the cases write the same out.pem, so from the second case on the output already
        // exists; hence --force.
        std::vector<std::string> arguments = {"--unencrypted", "--force"};
        std::string named;
        for (const std::string& input : c.inputs) {
            arguments.push_back(path(input));
            named += input + " ";
        }
        SCOPED_TRACE(named);
        arguments.push_back(path("out.pem"));
        const test::CommandRun run = convert(arguments);
        ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
        EXPECT_TRUE(check(path("out.pem")).accepted());
        EXPECT_EQ(subjects(path("out.pem")), c.subjects);
        // Silence is part of the rule: the third case supplies the leaf and the intermediate
        // twice, in fullchain.pem and again in cert.pem and chain.pem, and the repeats must go
        // without a message. Only a certificate outside the key's chain is named.
        if (c.left_out != nullptr)
            EXPECT_NE(run.error_output.find(c.left_out), std::string::npos) << run.error_output;
        else
            EXPECT_EQ(run.error_output, "");
    }
}

TEST_F(SeveralInputs, TheRulesForSeveralKeysHoldOverAllInputs)
{
    make_acme_folder();
    // The key without a certificate comes first, so taking simply the first key found would fail
    // here.
    const test::CommandRun run =
        convert({"--unencrypted", path("other.key"), path("privkey.pem"), path("fullchain.pem"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_NE(run.error_output.find("passed over the key block at line 1 (PRIVATE KEY) of " + path("other.key") +
                                    ": no certificate of its own in the file"),
              std::string::npos)
        << run.error_output;
    EXPECT_NE(run.error_output.find("took the key block at line 1 (PRIVATE KEY) of " + path("privkey.pem")),
              std::string::npos)
        << run.error_output;
    EXPECT_EQ(subjects(path("out.pem")), (std::vector<std::string>{"/CN=forms-leaf", "/CN=forms-intermediate"}));

    // A fresh output name, as out.pem exists from the run above and would make the check for no
    // output meaningless.
    const test::CommandRun no_certificate =
        convert({"--unencrypted", path("privkey.pem"), path("other.crt"), path("out2.pem")});
    EXPECT_EQ(no_certificate.status, convert_failed);
    EXPECT_NE(no_certificate.error_output.find("hold no certificate of its key"), std::string::npos)
        << no_certificate.error_output;
    EXPECT_FALSE(std::filesystem::exists(path("out2.pem")));
}

// A certificate whose public key is the key's point in compressed form is
// the key's own, as its uncompressed twin would be.
TEST_F(SeveralInputs, CertificateOfTheCompressedPointIsTheKeysOwn)
{
    // Both key files hold one private key; only the form of the public point differs, and the
    // certificate copies the compressed form.
    ASSERT_TRUE(make("openssl ecparam -name prime256v1 -genkey -noout -out key.pem && openssl ec -in key.pem "
                     "-conv_form compressed -out compressed.pem && openssl req -x509 -new -key compressed.pem -subj "
                     "/CN=forms-compressed -days 30 -out cert.pem"));
    BioPtr in(BIO_new_file(path("cert.pem").c_str(), "r"));
    const X509Ptr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // Points into the certificate's own memory, so it is not freed here and is valid only while
    // the certificate lives.
    const unsigned char* point = nullptr;
    int point_length = 0;
    ASSERT_TRUE(certificate && X509_PUBKEY_get0_param(nullptr, &point, &point_length, nullptr,
                                                      X509_get_X509_PUBKEY(certificate.get())) == 1);
    // A compressed P-256 point is one prefix byte, 2 or 3, and a 32-byte coordinate: 33 in all,
    // against 65 uncompressed. Without this check the test could pass on an uncompressed
    // certificate and prove nothing.
    ASSERT_TRUE(point_length == 33 && (point[0] == 2 || point[0] == 3)) << "the certificate's point is not compressed";
    // The key is given as key.pem, not compressed.pem, so that its form and the certificate's
    // differ.
    const test::CommandRun run = convert({"--unencrypted", path("key.pem"), path("cert.pem"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_EQ(subjects(path("out.pem")), std::vector<std::string>{"/CN=forms-compressed"});
}

TEST_F(SeveralInputs, EasyRsaKeyCertificateAndAuthority)
{
    const char* easyrsa = "/usr/share/easy-rsa/easyrsa";
    if (!std::filesystem::exists(easyrsa))
        GTEST_SKIP() << "easy-rsa is not installed (Debian package easy-rsa)";
    // The order matters: the PKI folder must exist before the authority is built, and the
    // authority before it can sign the server's certificate.
    ASSERT_TRUE(make(std::string(easyrsa) + " --batch init-pki && " + easyrsa +
                     " --batch --req-cn=forms-ca build-ca nopass && " + easyrsa +
                     " --batch build-server-full server nopass"));
    const test::CommandRun run = convert({"--unencrypted", path("pki/private/server.key"),
                                          path("pki/issued/server.crt"), path("pki/ca.crt"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_TRUE(check(path("out.pem")).accepted());
    // The self-signed authority stays in the output, after the certificate it signed.
    EXPECT_EQ(subjects(path("out.pem")), (std::vector<std::string>{"/CN=server", "/CN=forms-ca"}));
}

}  // namespace
}  // namespace quorvane

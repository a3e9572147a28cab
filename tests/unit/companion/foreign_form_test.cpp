// What a file really is, when it is a form people bring by mistake: each
// made by the Debian tool that makes such files. The explainer names the
// form and its remedy; the converter reads what it can of it.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explain_file.h"
#include "explain_json_output.h"
#include "tool_made_files.h"

namespace quorvane {
namespace {

using test::FormsTest;
using test::tool_installed;

// One row drives one run of the test below: the row's commands make a file, and the remaining
// strings are compared with what the explainer and the converter say about it. Rows are filled in
// by position, so a field added or moved here shifts the meaning of each value after it in the
// table.
struct ForeignCase {
    // Becomes the last part of the test's name, so GoogleTest needs it unique in the table and
    // made of letters, digits and underscores only.
    const char* name;
    // Only this command is looked for before the row runs; helpers that the commands also call,
    // such as cat or cp, are not.
    const char* tool;  // the command that makes it; its Debian package follows
    const char* package;
    // May use key.pem and cert.pem, which the test makes first; the utf16 row, for one, joins the
    // two and recodes them.
    const char* commands;  // make `file`, in the test's folder
    // Relative to the test's folder and passed on as it stands, so messages and remedies are
    // expected to repeat it. It may lie deeper (nss/cert9.db) or be a folder itself (certs).
    const char* file;
    // Compared whole, unlike the two texts that follow, which need only occur somewhere in the
    // output.
    const char* form;  // the JSON field
    // Looked for in the explainer's reason and, when the converter refuses the file, in its error
    // line too, so a refused row needs wording that both share.
    const char* in_reason;
    // Looked for in the explainer's remedy only. Names in it derive from the file's: key.ppk gives
    // key.traditional.pem, while id_rsa, having no extension, gives id_rsa.traditional.pem.
    const char* in_remedy;
    bool convert_reads;  // quorvane-convert reads it, with the certificate beside it
};

// GoogleTest prints a failing parameter through this operator, and would otherwise dump the
// struct's bytes, which are mere pointers. It has to stay in the namespace of ForeignCase to be
// found.
std::ostream& operator<<(std::ostream& out, const ForeignCase& c) { return out << c.name; }

// FormsTest already brings GoogleTest's Test base, so only the parameter interface is added;
// TestWithParam would bring that base a second time.
class ForeignForms : public FormsTest, public ::testing::WithParamInterface<ForeignCase> {};

// Commands must run without a prompt, hence the empty -N '' and the /dev/null passphrase files.
// The ed25519 rows expect a refusal of the key type in place of a conversion command, since no
// conversion would make such a key usable.
const ForeignCase foreign_cases[] = {
    {"openssh_rsa", "ssh-keygen", "openssh-client", "ssh-keygen -q -t rsa -b 2048 -N '' -f id_rsa", "id_rsa",
     "openssh_private_key", "id_rsa is an OpenSSH private key (ssh-rsa)",
     "(umask 077 && set -C && : > id_rsa.traditional.pem) && cp id_rsa id_rsa.traditional.pem && ssh-keygen -p -m "
     "PEM -f id_rsa.traditional.pem",
     false},
    {"openssh_ecdsa_encrypted", "ssh-keygen", "openssh-client", "ssh-keygen -q -t ecdsa -N secret-words -f id_ecdsa",
     "id_ecdsa", "openssh_private_key", "OpenSSH private key (ecdsa-sha2-nistp256)",
     "ssh-keygen -p -m PEM -f id_ecdsa.traditional.pem", false},
    {"openssh_ed25519", "ssh-keygen", "openssh-client", "ssh-keygen -q -t ed25519 -N '' -f id_ed25519", "id_ed25519",
     "openssh_private_key", "OpenSSH private key (ssh-ed25519)",
     "an SSH key of type ssh-ed25519 cannot serve: Quorvane accepts only RSA, DSA or EC keys", false},
    // A key of another form with a certificate in one file: the key's form
    // is named, and the certificates taken from the file itself.
    {"openssh_beside_a_certificate", "ssh-keygen", "openssh-client",
     "ssh-keygen -q -t rsa -b 2048 -N '' -f id_rsa && cat id_rsa cert.pem > with-cert.pem", "with-cert.pem",
     "openssh_private_key", "with-cert.pem is an OpenSSH private key (ssh-rsa)",
     "with the certificates beside the key: quorvane-convert with-cert.traditional.pem with-cert.pem", false},
    {"putty_beside_a_certificate", "puttygen", "putty-tools",
     "puttygen --random-device /dev/urandom -t rsa -b 2048 -o key.ppk --new-passphrase /dev/null && cat key.ppk "
     "cert.pem > with-cert.ppk",
     "with-cert.ppk", "putty_key_v3", "with-cert.ppk is a PuTTY private key, version 3 (.ppk, ssh-rsa)",
     "quorvane-convert ", false},
    {"openssh_public", "ssh-keygen", "openssh-client", "ssh-keygen -q -t rsa -b 2048 -N '' -f id_rsa", "id_rsa.pub",
     "openssh_public_key", "an OpenSSH public key (ssh-rsa): it holds no private key",
     "use the file of the private key", false},
    {"putty_v2", "puttygen", "putty-tools",
     "puttygen --random-device /dev/urandom -t rsa -b 2048 -o key.ppk --ppk-param version=2 --new-passphrase "
     "/dev/null",
     "key.ppk", "putty_key_v2", "a PuTTY private key, version 2 (.ppk, ssh-rsa)",
     "puttygen key.ppk -O private-openssh -o key.traditional.pem", false},
    {"putty_v3", "puttygen", "putty-tools",
     "puttygen --random-device /dev/urandom -t ecdsa -b 256 -o key.ppk --ppk-param version=3 --new-passphrase "
     "/dev/null",
     "key.ppk", "putty_key_v3", "a PuTTY private key, version 3 (.ppk, ecdsa-sha2-nistp256)",
     "puttygen key.ppk -O private-openssh -o key.traditional.pem", false},
    {"putty_ed25519", "puttygen", "putty-tools",
     "puttygen --random-device /dev/urandom -t ed25519 -o key.ppk --new-passphrase /dev/null", "key.ppk",
     "putty_key_v3", "(.ppk, ssh-ed25519)", "an SSH key of type ssh-ed25519 cannot serve", false},
    {"ssh2_private", "puttygen", "putty-tools",
     "puttygen --random-device /dev/urandom -t rsa -b 2048 -O private-sshcom -o key.ssh2 --new-passphrase /dev/null",
     "key.ssh2", "ssh2_private_key", "an SSH2 private key in the ssh.com (Tectia) format",
     "puttygen key.ssh2 -O private-openssh -o key.traditional.pem", false},
    {"ssh2_public", "puttygen", "putty-tools",
     "puttygen --random-device /dev/urandom -t rsa -b 2048 -o key.ppk --new-passphrase /dev/null && puttygen key.ppk "
     "-O public -o key.pub",
     "key.pub", "ssh2_public_key", "an SSH2 public key in the RFC 4716 format: it holds no private key",
     "use the file of the private key", false},
    {"pkcs7_pem", "certtool", "gnutls-bin",
     "certtool --generate-privkey --outfile ca.key && certtool --generate-self-signed --load-privkey ca.key "
     "--template /dev/null --outfile ca.crt && certtool --p7-generate --load-certificate ca.crt --outfile "
     "bundle.p7b && rm ca.key",
     "bundle.p7b", "pkcs7", "a PKCS#7 bundle (PEM) of 1 certificate: it holds no private key",
     "(set -C && openssl pkcs7 -print_certs -in bundle.p7b > bundle.certs.pem)", false},
    {"pkcs7_der", "openssl", "openssl",
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -out ca.crt -subj /CN=ca && openssl crl2pkcs7 "
     "-nocrl -certfile ca.crt -outform DER -out bundle.p7c",
     "bundle.p7c", "pkcs7_der", "a PKCS#7 bundle (DER, .p7b/.p7c) of 1 certificate",
     "openssl pkcs7 -inform DER -print_certs -in bundle.p7c", false},
    {"certificate_request", "openssl", "openssl",
     "openssl req -new -newkey rsa:2048 -nodes -keyout /dev/null -out server.csr -subj /CN=request", "server.csr",
     "certificate_request", "a certificate signing request, not a certificate", "send it to the certificate authority",
     false},
    {"certificate_request_labelled_new", "openssl", "openssl",
     "openssl req -new -newhdr -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -out server.csr "
     "-subj /CN=request",
     "server.csr", "certificate_request", "a certificate signing request, not a certificate",
     "send it to the certificate authority", false},
    {"jks", "keytool", "default-jre-headless",
     "keytool -genkeypair -keystore store.jks -storetype JKS -storepass changeit -keypass changeit -alias server "
     "-dname CN=server -keyalg RSA -keysize 2048",
     "store.jks", "java_keystore", "a Java keystore (JKS)",
     "(umask 077 && keytool -importkeystore -srckeystore store.jks -destkeystore store.p12 -deststoretype PKCS12), "
     "then convert that: quorvane-convert store.p12 store.pem",
     false},
    {"jceks", "keytool", "default-jre-headless",
     "keytool -genkeypair -keystore store.jceks -storetype JCEKS -storepass changeit -keypass changeit -alias server "
     "-dname CN=server -keyalg RSA -keysize 2048",
     "store.jceks", "java_jceks", "a Java keystore (JCEKS)", "-srcstoretype JCEKS", false},
    {"nss_certificates", "certutil", "libnss3-tools", "mkdir nss && certutil -N -d sql:nss --empty-password",
     "nss/cert9.db", "nss_database", "a file of an NSS database", "pk12util -o cert.p12 -n NICKNAME -d sql:", false},
    {"nss_keys", "certutil", "libnss3-tools", "mkdir nss && certutil -N -d sql:nss --empty-password", "nss/key4.db",
     "nss_database", "a file of an NSS database", "pk12util -o cert.p12", false},
    {"directory", "mkdir", "coreutils", "mkdir certs", "certs", "directory", "certs is a folder, not a file",
     "quorvane-convert certs/KEYFILE certs/CERTFILE combined.pem", false},
    {"empty", "true", "coreutils", ": > empty.pem", "empty.pem", "empty", "empty.pem is empty",
     "export them again from where they came", false},
    {"utf16", "iconv", "libc-bin", "cat key.pem cert.pem | iconv -f UTF-8 -t UTF-16 > windows.pem", "windows.pem",
     "utf16_text", "is text in UTF-16", "quorvane-convert reads it as it was meant (text in UTF-16 read as UTF-8)",
     true},
    {"cr_only", "tr", "coreutils", "cat key.pem cert.pem | tr '\\n' '\\r' > mac.pem", "mac.pem", "cr_only_text",
     "whose lines end in CR alone",
     "quorvane-convert reads it as it was meant (lines ending in CR alone read as lines)", true},
};

// The explainer names the form, in its reason and for programs, and gives
// the remedy that works for it; the converter reads what it can and
// refuses the rest on one line that names the form, writing nothing.
TEST_P(ForeignForms, NamedWithTheirRemedyAndRefusedOrReadByTheConverter)
{
    const ForeignCase& c = GetParam();
    // The skip leaves the test before anything is made, and counts as neither passed nor failed:
    // on a machine without the tool, the row checks nothing.
    if (!tool_installed(c.tool))
        GTEST_SKIP() << c.tool << " is not installed (Debian package " << c.package << ")";
    // Has to come before the row's commands, several of which read cert.pem or key.pem.
    make_key_and_certificate();
    ASSERT_TRUE(make(c.commands)) << c.commands;
    // Relative names, as a user gives them.
    const std::string previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so nothing from here to its restoration
    // may leave the test early, as a failing ASSERT would. Both results are therefore kept and
    // checked afterwards.
    std::filesystem::current_path(folder);
    // The default options are enough even for openssh_ecdsa_encrypted, whose key has a passphrase:
    // its type, ecdsa-sha2-nistp256, is still expected in the reason.
    const ExplainReport report = explain_file(c.file, ExplainOptions{});
    const test::CommandRun run = convert({"--unencrypted", c.file, "out.pem"});
    std::filesystem::current_path(previous);

    // Holds for the rows the converter can read as well: utf16 and cr_only files are refused as
    // they stand and become acceptable only once converted.
    EXPECT_FALSE(report.accepted);
    // A missing field fails the comparison rather than throwing, because indexing a mutable JSON
    // object by an absent key yields null.
    EXPECT_EQ(nlohmann::json::parse(to_json_line(report))["form"], c.form);
    EXPECT_NE(report.reason.find(c.in_reason), std::string::npos) << report.reason;
    EXPECT_NE(report.remedy.find(c.in_remedy), std::string::npos) << report.remedy;
    // Checked for each row, including those with key and certificate in one file. The trailing
    // space keeps words such as "certificate" from matching.
    EXPECT_EQ(report.remedy.find("cat "), std::string::npos) << report.remedy;

    // Applies to success as well as refusal: a file that was read still gets its one line, saying
    // how it was taken.
    EXPECT_EQ(std::count(run.error_output.begin(), run.error_output.end(), '\n'), 1) << run.error_output;
    if (c.convert_reads) {
        EXPECT_EQ(run.status, convert_succeeded) << run.error_output;
        EXPECT_NE(run.error_output.find("read " + std::string(c.file) + " as it was meant"), std::string::npos)
            << run.error_output;
        // A good status is not enough; the written file must itself pass the check. For utf16,
        // windows.pem is refused by the explainer, yet the out.pem made from it is accepted.
        EXPECT_TRUE(check(path("out.pem")).accepted());
    } else {
        EXPECT_EQ(run.status, convert_failed);
        EXPECT_NE(run.error_output.find(c.in_reason), std::string::npos) << run.error_output;
        // The output's name was free before the run, so a file found here could only have been
        // left by the refused conversion.
        EXPECT_FALSE(std::filesystem::exists(path("out.pem")));
    }
}

// The generator names each test after its row, such as
// Files/ForeignForms.NamedWithTheirRemedyAndRefusedOrReadByTheConverter/utf16, so a single form
// can be picked with a filter and keeps its name when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Files, ForeignForms, ::testing::ValuesIn(foreign_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane

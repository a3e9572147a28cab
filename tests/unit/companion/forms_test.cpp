// The files people really bring: a key and its certificates in separate
// files, keys of SSH, PuTTY and Java, PKCS#7 bundles, NSS databases, and PEM
// text damaged on the way. Every file is made at test time, in a folder of
// the test's own, by the Debian tool that makes such files; a case whose
// tool is not installed is skipped, saying which package has it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_run.h"
#include "convert.h"
#include "credentials.h"
#include "explain.h"
#include "explain_file.h"
#include "explain_json_output.h"
#include "explain_text_output.h"
#include "folder_test.h"
#include "input_reader.h"
#include "partner_file.h"
#include "passphrase_buffer.h"
#include "test_support.h"

namespace quorvane {
namespace {

using test::read_text;
using test::write_text;

// Given to the checker as its way to ask for a passphrase. It returns false at once and leaves the
// buffer as it was, so a test that checks a file through it cannot stop to wait for someone to
// type.
bool never_a_phrase(PassphraseBuffer& /*phrase*/) { return false; }

// Asks the shell instead of searching PATH here, so a command built into the shell, such as `true`
// in the table below, counts as installed too. The name goes into the command line unquoted and
// must be one plain word.
bool tool_installed(const std::string& tool)
{
    // Zero means that a shell could be started and that it found the command; every other status,
    // whatever its cause, counts as not installed.
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder of the test's own, where the real tools write the files read.
class FormsTest : public test::FolderTest {
  protected:
    // Runs the shell `commands` in the folder, quietly; true when they succeed.
    [[nodiscard]] bool make(const std::string& commands) const
    {
        // The braces make the redirections hold for the whole list, not just its last command, and
        // input from /dev/null gives a tool that asks a question end of file instead of a wait.
        // The list must not end in a semicolon of its own, since one is added here. In a pipeline
        // only the status of the last command counts, so `cat ... | iconv ...` reports iconv's.
        return std::system(("cd '" + folder + "' && { " + commands + "; } >/dev/null 2>&1 </dev/null").c_str()) == 0;
    }

    // A key (key.pem, unencrypted PKCS#8) and its self-signed certificate
    // (cert.pem), written by the openssl command.
    void make_key_and_certificate() const
    {
        // A failed ASSERT leaves only this helper, not the test that called it: the failure is
        // recorded and the test goes on to its next statement.
        ASSERT_TRUE(make("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 "
                         "-subj /CN=forms-leaf"));
    }

    // Runs the converter inside the test process and hands back its status and both outputs. The
    // arguments come by value, so putting the program's name in front does not change the caller's
    // list.
    static test::CommandRun convert(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "quorvane-convert");
        return test::run_command(run_convert, arguments);
    }

    // The check of a file written unencrypted.
    static CheckReport check(const std::string& file)
    {
        // The buffer starts fresh for each check and is never filled from here, so no phrase of an
        // earlier check can help a later one.
        PassphraseBuffer passphrase;
        return check_credentials(file.c_str(), passphrase, never_a_phrase);
    }
};

// The subjects of a PEM file's certificates, in order.
std::vector<std::string> subjects(const std::string& file)
{
    // Stays empty when the file cannot be opened or has no certificate, so a comparison with the
    // expected subjects fails with the two lists printed, without a crash.
    std::vector<std::string> found;
    BioPtr in(BIO_new_file(file.c_str(), "r"));
    while (in) {
        // OpenSSL passes over PEM blocks with other labels, so the private key at the head of a
        // converted file needs no special care. The read gives null at the end of the file and
        // also at a certificate it cannot parse, so a broken one cuts the list short.
        X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        found.push_back(certificate_subject(certificate.get()));
    }
    // The read that ends the loop leaves an error in OpenSSL's queue even when all went well.
    // Without this, later code that looks at the queue would take it for an error of its own.
    ERR_clear_error();
    return found;
}

// ---------------------------------------------------------------------------
// What a file really is.

struct ForeignCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    const char* tool;  // the command that makes it; its Debian package follows
    const char* package;
    // Runs after key.pem and cert.pem are made, so a case may build on them, as the rows that
    // append cert.pem to a foreign key do.
    const char* commands;  // make `file`, in the test's folder
    // Relative to the test's folder. It may lie in a subfolder (nss/cert9.db) or be a folder
    // itself (certs).
    const char* file;
    // Compared as a whole, while the two texts below are only looked for inside the message and so
    // can be cut down to the words that matter.
    const char* form;  // the JSON field
    // Serves twice: it must be in the explainer's reason and, when the converter refuses the file,
    // in the converter's error line as well.
    const char* in_reason;
    const char* in_remedy;
    bool convert_reads;  // quorvane-convert reads it, with the certificate beside it
};

// GoogleTest prints a parameter through this operator. Without it a failure would show the bytes
// of the struct, which are mostly pointers.
std::ostream& operator<<(std::ostream& out, const ForeignCase& c) { return out << c.name; }

// Joins the folder and its tools to GetParam(). The parameter is added here and not in FormsTest,
// so that plain TEST_F cases can go on using FormsTest.
class ForeignForms : public FormsTest, public ::testing::WithParamInterface<ForeignCase> {};

// Only the last two rows, utf16 and cr_only, are files the converter reads. The Ed25519 rows
// expect a remedy that says the key type cannot serve, because no change of format would help
// them. Where an expected remedy holds `umask 077`, the new key file is private from the start,
// and `set -C` makes the shell refuse to overwrite a file that is already there. The id_rsa remedy
// works on a copy because `ssh-keygen -p` rewrites its file in place.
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
    // Comes before any file is made, so a skipped case does not pay for generating an RSA key.
    if (!tool_installed(c.tool))
        GTEST_SKIP() << c.tool << " is not installed (Debian package " << c.package << ")";
    make_key_and_certificate();
    ASSERT_TRUE(make(c.commands)) << c.commands;
    // Relative names, as a user gives them.
    const std::string previous = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back right after the two runs
    // and before the first expectation, so a failed check cannot leave later tests in this folder.
    std::filesystem::current_path(folder);
    // Runs before the conversion, so no out.pem lies in the folder yet when the explainer looks at
    // it.
    const ExplainReport report = explain_file(c.file, ExplainOptions{});
    const test::CommandRun run = convert({"--unencrypted", c.file, "out.pem"});
    std::filesystem::current_path(previous);

    EXPECT_FALSE(report.accepted);
    // The parse throws on malformed text, so this line also proves that the output for programs is
    // valid JSON.
    EXPECT_EQ(nlohmann::json::parse(to_json_line(report))["form"], c.form);
    EXPECT_NE(report.reason.find(c.in_reason), std::string::npos) << report.reason;
    EXPECT_NE(report.remedy.find(c.in_remedy), std::string::npos) << report.remedy;
    // No remedy may tell the user to join files with `cat`. The space in the pattern matters:
    // without it, the word "certificate" would match.
    EXPECT_EQ(report.remedy.find("cat "), std::string::npos) << report.remedy;

    // Holds for both outcomes: the converter writes one line whether it tells what it repaired or
    // why it refused.
    EXPECT_EQ(std::count(run.error_output.begin(), run.error_output.end(), '\n'), 1) << run.error_output;
    if (c.convert_reads) {
        EXPECT_EQ(run.status, convert_succeeded) << run.error_output;
        EXPECT_NE(run.error_output.find("read " + std::string(c.file) + " as it was meant"), std::string::npos)
            << run.error_output;
        // From here on files are named through path(), because the working directory is no longer
        // the test's folder.
        EXPECT_TRUE(check(path("out.pem")).accepted());
    } else {
        EXPECT_EQ(run.status, convert_failed);
        EXPECT_NE(run.error_output.find(c.in_reason), std::string::npos) << run.error_output;
        // A refusal must leave nothing behind, not even an empty or half-written output that a
        // user could take for a result.
        EXPECT_FALSE(std::filesystem::exists(path("out.pem")));
    }
}

// The last argument names each test after its row, so a failure reads as jks or putty_v3. By
// default GoogleTest would number them, and the numbers would shift whenever a row is added in the
// middle.
INSTANTIATE_TEST_SUITE_P(Files, ForeignForms, ::testing::ValuesIn(foreign_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Text damaged on the way: the checker's verdict stays, the converter reads
// it as it was meant and says so on one line.

struct DamageCase {
    const char* name;
    // Must read key.pem and cert.pem and write damaged.pem; the test itself makes no other use of
    // these commands than to check that they succeeded.
    const char* commands;  // make damaged.pem from key.pem and cert.pem
    // Compared with the whole rest of the converter's line, so a second repair named beside it
    // would fail the case. The row with both indents and CR LF line ends therefore also shows that
    // CR LF is not reported.
    const char* repaired;  // what the converter's line names; null: nothing to repair
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.name; }

class DamagedText : public FormsTest, public ::testing::WithParamInterface<DamageCase> {};

// In end_into_begin, `head -c -1` drops the key's last newline, so its END line and the
// certificate's BEGIN line become one. In utf16_big_endian the byte-order mark is printed by hand
// because iconv writes none for UTF-16BE. The awk program gathers the base64 lines of each block
// into one long line. The last three rows have null for the repair: the checker refuses these
// files too, yet the converter reads them without a word.
const DamageCase damage_cases[] = {
    {"utf16_with_bom", "cat key.pem cert.pem | iconv -f UTF-8 -t UTF-16 > damaged.pem", "text in UTF-16 read as UTF-8"},
    {"utf16_big_endian", "{ printf '\\376\\377'; cat key.pem cert.pem | iconv -f UTF-8 -t UTF-16BE; } > damaged.pem",
     "text in UTF-16 read as UTF-8"},
    {"cr_only", "cat key.pem cert.pem | tr '\\n' '\\r' > damaged.pem", "lines ending in CR alone read as lines"},
    {"indented", "cat key.pem cert.pem | sed 's/^/    /' > damaged.pem", "indented lines read without their indent"},
    {"end_into_begin", "head -c -1 key.pem > damaged.pem && cat cert.pem >> damaged.pem",
     "an END line running into the next BEGIN split in two"},
    {"indented_and_windows_line_ends", "cat key.pem cert.pem | sed 's/^/\\t/; s/$/\\r/' > damaged.pem",
     "indented lines read without their indent"},
    // What the application's OpenSSL 0.9.8 reads otherwise than OpenSSL 3.
    {"byte_order_mark", "{ printf '\\357\\273\\277'; cat key.pem cert.pem; } > damaged.pem",
     "a UTF-8 byte-order mark before a BEGIN line left out"},
    {"base64_on_one_line",
     "cat key.pem cert.pem | awk '/^-----/ { if (line) print line; line = \"\"; print; next } { line = line $0 }' "
     "> damaged.pem",
     "base64 lines longer than 64 characters cut at 64"},
    {"pkcs8_under_the_rsa_label", "sed 's/ PRIVATE KEY-----/ RSA PRIVATE KEY-----/' key.pem cert.pem > damaged.pem",
     nullptr},
    {"pkcs7_beside_the_key", "cp key.pem damaged.pem && openssl crl2pkcs7 -nocrl -certfile cert.pem >> damaged.pem",
     nullptr},
    {"trusted_certificate_beside_the_key",
     "cp key.pem damaged.pem && openssl x509 -in cert.pem -trustout >> damaged.pem", nullptr},
};

TEST_P(DamagedText, TheCheckerRefusesItAndTheConverterReadsItAsMeant)
{
    const DamageCase& c = GetParam();
    make_key_and_certificate();
    ASSERT_TRUE(make(c.commands)) << c.commands;
    // Makes sure the damage matters. If the checker took the file as it is, a successful
    // conversion would prove nothing.
    EXPECT_FALSE(check(path("damaged.pem")).accepted());

    const test::CommandRun run = convert({"--unencrypted", path("damaged.pem"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    if (c.repaired != nullptr) {
        // The whole output is compared, so this fixes the wording, the file named and the fact
        // that nothing else is printed.
        EXPECT_EQ(run.error_output,
                  "quorvane-convert: read " + path("damaged.pem") + " as it was meant: " + c.repaired + "\n");
    } else {
        EXPECT_EQ(run.error_output, "");
    }
    // The report is kept, not just its verdict, because the private key compared at the end
    // belongs to it.
    const CheckReport converted = check(path("out.pem"));
    ASSERT_TRUE(converted.accepted());
    // Exactly one subject: the certificate was neither lost in the repair nor written twice.
    EXPECT_EQ(subjects(path("out.pem")), std::vector<std::string>{"/CN=forms-leaf"});
    // key.pem holds no certificate, so its verdict is of no interest here; only the key read from
    // it is used.
    const CheckReport original = check(path("key.pem"));
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when it
    // cannot compare them. Testing for plain truth would let the negative results pass.
    EXPECT_EQ(EVP_PKEY_eq(converted.private_key.get(), original.private_key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedText, ::testing::ValuesIn(damage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage the converter does not repair is refused on one line, nothing
// written.
TEST_F(FormsTest, UnrepairedDamageIsOneLineAndNothingWritten)
{
    make_key_and_certificate();
    ASSERT_TRUE(make("sed '2s/./#/' key.pem > damaged.pem && cat cert.pem >> damaged.pem"));
    const test::CommandRun run = convert({"--unencrypted", path("damaged.pem"), path("out.pem")});
    EXPECT_EQ(run.status, convert_failed);
    EXPECT_EQ(std::count(run.error_output.begin(), run.error_output.end(), '\n'), 1) << run.error_output;
    EXPECT_FALSE(std::filesystem::exists(path("out.pem")));
}

// ---------------------------------------------------------------------------
// A key and its certificates in several files.

class SeveralInputs : public FormsTest {
  protected:
    // An ACME client's folder: a key, its certificate issued by an
    // intermediate authority, the intermediate's (chain.pem), both
    // (fullchain.pem); and an unrelated certificate.
    void make_acme_folder() const
    {
        // The order follows the signatures: the root signs the intermediate, which signs the leaf,
        // and each step needs the files of the one before. ca.ext marks the intermediate as an
        // authority. The root is left out of fullchain.pem and stays in root.crt, so that a test
        // can add it on purpose. other.key and other.crt form a pair that shares nothing with this
        // chain.
        ASSERT_TRUE(make(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -subj /CN=forms-root && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=forms-intermediate && "
            "printf 'basicConstraints=critical,CA:true\\n' > ca.ext && "
            "openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial -extfile ca.ext -out "
            "chain.pem && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout privkey.pem -out leaf.csr -subj /CN=forms-leaf && "
            "openssl x509 -req -in leaf.csr -CA chain.pem -CAkey inter.key -CAcreateserial -out cert.pem && "
            "cat cert.pem chain.pem > fullchain.pem && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -subj /CN=forms-other"));
    }
};

TEST_F(SeveralInputs, KeyFromAnyInputItsCertificateFirstThenItsChainEachOnce)
{
    make_acme_folder();
    // The same key in binary form, to show that a key in DER can be combined with certificates in
    // PEM.
    ASSERT_TRUE(make("openssl pkey -in privkey.pem -outform DER -out privkey.der"));
    struct Case {
        // In the order of the command line. The order varies between the cases on purpose, since
        // the result must not depend on where the key stands.
        std::vector<std::string> inputs;
        // The expected order in the output: the key's own certificate, then each issuer above it.
        // In the third case chain.pem gives the intermediate, fullchain.pem the leaf and the
        // intermediate, and cert.pem the leaf again: four certificates go in and two come out.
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
        // All the cases write to the same out.pem, and --force lets each one replace the file of
        // the case before.
        std::vector<std::string> arguments = {"--unencrypted", "--force"};
        std::string named;
        for (const std::string& input : c.inputs) {
            arguments.push_back(path(input));
            named += input + " ";
        }
        // The cases share one test, so a failure message needs the list of inputs to show which of
        // them it is about.
        SCOPED_TRACE(named);
        // The output goes in last, after however many inputs the case has.
        arguments.push_back(path("out.pem"));
        const test::CommandRun run = convert(arguments);
        ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
        EXPECT_TRUE(check(path("out.pem")).accepted());
        EXPECT_EQ(subjects(path("out.pem")), c.subjects);
        if (c.left_out != nullptr)
            EXPECT_NE(run.error_output.find(c.left_out), std::string::npos) << run.error_output;
        else
            EXPECT_EQ(run.error_output, "");
    }
}

TEST_F(SeveralInputs, TheRulesForSeveralKeysHoldOverAllInputs)
{
    make_acme_folder();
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

    // The opposite case: one key, and only a certificate that belongs to another key. It writes to
    // a new name because out.pem is already there from the run above, and its absence could not be
    // checked.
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
    // compressed.pem is the same key as key.pem, but with its public point written in compressed
    // form. The certificate is made from it, while the converter below is given key.pem, so the
    // two hold the same point in different encodings.
    ASSERT_TRUE(make("openssl ecparam -name prime256v1 -genkey -noout -out key.pem && openssl ec -in key.pem "
                     "-conv_form compressed -out compressed.pem && openssl req -x509 -new -key compressed.pem -subj "
                     "/CN=forms-compressed -days 30 -out cert.pem"));
    BioPtr in(BIO_new_file(path("cert.pem").c_str(), "r"));
    const X509Ptr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    const unsigned char* point = nullptr;
    int point_length = 0;
    // The certificate is tested first, so a failed read never reaches the call. The pointer it
    // gives leads into the certificate: it must not be freed and is good only while the
    // certificate lives.
    ASSERT_TRUE(certificate && X509_PUBKEY_get0_param(nullptr, &point, &point_length, nullptr,
                                                      X509_get_X509_PUBKEY(certificate.get())) == 1);
    // A compressed P-256 point is one byte, 2 or 3, and the 32 bytes of x: 33 in all. Uncompressed
    // it would be 65 bytes beginning with 4. This checks that the tools really made the case the
    // test is about; otherwise it could pass without trying it.
    ASSERT_TRUE(point_length == 33 && (point[0] == 2 || point[0] == 3)) << "the certificate's point is not compressed";
    const test::CommandRun run = convert({"--unencrypted", path("key.pem"), path("cert.pem"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_EQ(subjects(path("out.pem")), std::vector<std::string>{"/CN=forms-compressed"});
}

TEST_F(SeveralInputs, EasyRsaKeyCertificateAndAuthority)
{
    // Looked for by its full path, which is also how it is run below.
    const char* easyrsa = "/usr/share/easy-rsa/easyrsa";
    if (!std::filesystem::exists(easyrsa))
        GTEST_SKIP() << "easy-rsa is not installed (Debian package easy-rsa)";
    // `--batch` keeps easy-rsa from asking questions, and `nopass` leaves the keys unencrypted.
    // The authority must exist before it can sign the server's certificate.
    ASSERT_TRUE(make(std::string(easyrsa) + " --batch init-pki && " + easyrsa +
                     " --batch --req-cn=forms-ca build-ca nopass && " + easyrsa +
                     " --batch build-server-full server nopass"));
    const test::CommandRun run = convert({"--unencrypted", path("pki/private/server.key"),
                                          path("pki/issued/server.crt"), path("pki/ca.crt"), path("out.pem")});
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_TRUE(check(path("out.pem")).accepted());
    // The self-signed authority is kept because it was given as an input, and it comes after the
    // certificate it issued.
    EXPECT_EQ(subjects(path("out.pem")), (std::vector<std::string>{"/CN=server", "/CN=forms-ca"}));
}

// ---------------------------------------------------------------------------
// The explainer's look for the other half in the same folder.

class PartnerLook : public SeveralInputs {
  protected:
    // The explainer's remedy for `file`, named relative to the folder, or
    // to `from` when given.
    [[nodiscard]] std::string remedy_for(const std::string& file, const std::string& from = {}) const
    {
        // Puts the working directory back before returning, so a test may call this several times
        // and go on using path() between the calls.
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
    // cert.pem holds the key's certificate as well, but the file that brings the chain along is
    // preferred. The new file is named after both, privkey and fullchain joined by a plus sign, so
    // it replaces neither.
    EXPECT_EQ(remedy_for("privkey.pem"), "its certificate is in fullchain.pem: convert the two into a new file: "
                                         "quorvane-convert privkey.pem fullchain.pem privkey+fullchain.pem");
    // Asked from the certificate's side, the command still puts the key first. The folder also
    // holds root.key, inter.key and other.key, so the partner is found by matching the key and not
    // by being the only one.
    EXPECT_EQ(remedy_for("cert.pem"),
              "its key is in privkey.pem: convert the two into a new file: quorvane-convert privkey.pem cert.pem "
              "privkey+cert.pem");
    // Run from the folder above, as `quorvane-explain acme/privkey.pem`: the
    // combined file goes beside the key.
    const std::filesystem::path acme_folder(folder);
    // filename() gives the last part of the path and would be empty if `folder` ended in a slash.
    const std::string acme = acme_folder.filename();
    EXPECT_EQ(remedy_for(acme + "/privkey.pem", acme_folder.parent_path()),
              "its certificate is in " + acme + "/fullchain.pem: convert the two into a new file: quorvane-convert " +
                  acme + "/privkey.pem " + acme + "/fullchain.pem " + acme + "/privkey+fullchain.pem");
}

TEST_F(PartnerLook, WithoutOneNamesTheFileToLookForAndNeverChangesTheUsersFile)
{
    make_acme_folder();
    // After this root.crt and other.crt are still in the folder, but they belong to other keys and
    // must not be offered.
    for (const char* name : {"cert.pem", "chain.pem", "fullchain.pem"})
        std::filesystem::remove(path(name));
    const std::string remedy = remedy_for("privkey.pem");
    EXPECT_NE(remedy.find("find the file of its certificate"), std::string::npos) << remedy;
    EXPECT_NE(remedy.find("quorvane-convert privkey.pem CERTFILE privkey+cert.pem"), std::string::npos) << remedy;
    // No redirection in the command: the shell empties the target of a `>` before the command
    // runs, which could cost users the very key they want to convert.
    EXPECT_EQ(remedy.find('>'), std::string::npos) << remedy;
}

// Only files of the folder itself, not too large, and not too many, are
// looked at; no subfolder is entered and nothing blocks.
TEST_F(PartnerLook, TheLookIsBounded)
{
    make_acme_folder();
    // A folder beside the test's own, not in it. It keeps the real certificate out of the
    // explainer's reach and has to be removed by this test.
    const std::string outside = folder + "-outside";
    std::filesystem::create_directory(outside);
    std::filesystem::rename(path("cert.pem"), outside + "/cert.pem");
    for (const char* name : {"chain.pem", "fullchain.pem"})
        std::filesystem::remove(path(name));
    std::filesystem::create_directory(path("sub"));
    std::filesystem::copy_file(outside + "/cert.pem", path("sub/cert.pem"));
    // Begins with the real certificate and goes over the limit only through the padding, so its
    // size is the one thing that keeps it from being the partner.
    write_text(path("large.pem"), read_text(outside + "/cert.pem") + std::string(partner_size_limit, '#'));
    // Opening a FIFO to read waits until someone opens it to write, and nobody does here. A look
    // that simply opened every name would hang on this one.
    ASSERT_EQ(mkfifo(path("fifo.pem").c_str(), 0600), 0);
    // Past the most files opened, in the order of their names.
    for (std::size_t index = 0; index < partner_files_limit; ++index)
        write_text(path("filler-" + std::to_string(1000 + index) + ".txt"), "nothing\n");
    // The fillers are numbered from 1000 so that their names sort in the order of their numbers.
    // They alone use up the number of files that may be opened, and this name sorts after them, so
    // a real certificate lies there without being reached.
    std::filesystem::copy_file(outside + "/cert.pem", path("zz-past-the-limit.pem"));

    // One check covers all the bounds: the certificate outside, in the subfolder, in the large
    // file and past the limit must each stay unseen.
    EXPECT_NE(remedy_for("privkey.pem").find("find the file of its certificate"), std::string::npos);

    // The counterpart: the same certificate under a name that sorts before the fillers is found.
    // So it was the bounds that hid it above, not a certificate the explainer could not match.
    std::filesystem::copy_file(outside + "/cert.pem", path("a-within.pem"));
    EXPECT_NE(remedy_for("privkey.pem").find("its certificate is in a-within.pem"), std::string::npos);
    std::filesystem::remove_all(outside);
}

// A file of exactly the size limit is still looked at.
TEST_F(PartnerLook, AFileOfTheSizeLimitIsLookedAt)
{
    make_acme_folder();
    // Leaves fullchain.pem as the only file with the key's certificate, so the result depends on
    // whether that one is read.
    for (const char* name : {"cert.pem", "chain.pem"})
        std::filesystem::remove(path(name));
    std::string chain = read_text(path("fullchain.pem"));
    // 63 characters and a newline, 64 bytes in all. The padding follows the last END line, where
    // PEM readers pass over it.
    const std::string comment_line = std::string(63, '#') + "\n";
    // Adds whole lines as long as another one fits, which leaves fewer than 64 bytes to fill.
    while (chain.size() + comment_line.size() <= partner_size_limit)
        chain += comment_line;
    // Fills what is left with one shorter line: with 10 bytes to go, nine '#' and the newline.
    chain += std::string(partner_size_limit - chain.size() - 1, '#') + "\n";
    // The boundary itself is the point here: one byte less would not show whether the limit is
    // included.
    ASSERT_EQ(chain.size(), partner_size_limit);
    write_text(path("fullchain.pem"), chain);
    EXPECT_EQ(remedy_for("privkey.pem"), "its certificate is in fullchain.pem: convert the two into a new file: "
                                         "quorvane-convert privkey.pem fullchain.pem privkey+fullchain.pem");
}

// ---------------------------------------------------------------------------
// A remedy's command works as it is written.

TEST_F(FormsTest, PasswordlessPkcs12RemedyRunsAsWritten)
{
    make_key_and_certificate();
    ASSERT_TRUE(make("openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass: -out bundle.p12"));
    write_text(path("given.pass"), "\n");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // `options` only points to this source, so it must live until explain_file has returned.
    const auto given = std::make_unique<PassphraseSource>();
    // A false result means success here. The name is given relative to the folder, since the
    // remedy is expected to repeat it just as it was given.
    ASSERT_FALSE(set_up_passphrase(explain_companion, "given.pass", *given));
    ExplainOptions options;
    options.passphrase = given.get();
    const ExplainReport report = explain_file("bundle.p12", options);
    std::filesystem::current_path(previous);
    static constexpr char before[] = "convert it: ";
    static constexpr char after[] = " (it has no password";
    const std::size_t start = report.remedy.find(before);
    const std::size_t end = report.remedy.find(after);
    // Both markers must be found before the cut below, because substr throws when it is told to
    // start beyond the end of the text.
    ASSERT_NE(start, std::string::npos) << report.remedy;
    ASSERT_NE(end, std::string::npos) << report.remedy;
    // sizeof counts the closing zero byte of the array, hence the minus 1: "convert it: " is 12
    // characters in an array of 13. The cut starts 12 after `start` and is 12 shorter than the
    // distance between the two markers.
    const std::string command = report.remedy.substr(start + sizeof before - 1, end - start - (sizeof before - 1));
    EXPECT_EQ(command,
              "quorvane-convert --passphrase-file given.pass --unencrypted bundle.p12 bundle.p12.converted.pem");
    // The same command with full paths, since the working directory has been put back, and without
    // the program's name, which convert() adds.
    std::vector<std::string> arguments = {"--passphrase-file", path("given.pass"), "--unencrypted", path("bundle.p12"),
                                          path("bundle.p12.converted.pem")};
    const test::CommandRun run = convert(arguments);
    ASSERT_EQ(run.status, convert_succeeded) << run.error_output;
    EXPECT_EQ(run.standard_output,
              "wrote " + path("bundle.p12.converted.pem") + ": RSA 2048-bit key, unencrypted, 1 certificate\n");
    EXPECT_TRUE(check(path("bundle.p12.converted.pem")).accepted());
    // Without a password, whatever passphrase file is given.
    write_text(path("other.pass"), "another-phrase\n");
    // The same bundle with a phrase that does not belong to it: the converter must still open it
    // without a password and not fail on the wrong phrase.
    const test::CommandRun other =
        convert({"--passphrase-file", path("other.pass"), "--unencrypted", path("bundle.p12"), path("with-other.pem")});
    ASSERT_EQ(other.status, convert_succeeded) << other.error_output;
    EXPECT_TRUE(check(path("with-other.pem")).accepted());
}

// With a password, the remedy is the command that converts it, and no more.
TEST_F(FormsTest, Pkcs12RemedyWithAPasswordNamesItsPassphraseFile)
{
    make_key_and_certificate();
    // The password here is the phrase that pass.txt holds on its single line, so the explainer can
    // open the bundle.
    ASSERT_TRUE(make("openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:server-pass -out server.p12"));
    write_text(path("pass.txt"), "server-pass\n");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const auto given = std::make_unique<PassphraseSource>();
    ASSERT_FALSE(set_up_passphrase(explain_companion, "pass.txt", *given));
    ExplainOptions options;
    options.passphrase = given.get();
    const ExplainReport report = explain_file("server.p12", options);
    std::filesystem::current_path(previous);
    // Compared as a whole, so nothing may follow the command. Unlike the remedy for the bundle
    // without a password, it has no --unencrypted.
    EXPECT_EQ(report.remedy,
              "convert it: quorvane-convert --passphrase-file pass.txt server.p12 server.p12.converted.pem");
}

}  // namespace
}  // namespace quorvane

#include "explain_reasons.h"
#include "explain_test_support.h"
#include "input_facts.h"

namespace quorvane {
namespace {

// One row of the table. The expected texts are pieces to be found somewhere in the report, not
// whole messages, so a row can leave out parts that vary, such as the path of the fixture.
struct ExplanationCase {
    const char* file;
    const char* passphrase;  // nullptr: none given, none to ask for
    const char* in_reason;
    const char* in_remedy;
    // With nullptr the check is skipped. A row that has nullptr in both warning fields therefore
    // says nothing about which warnings the report carries.
    const char* in_warnings;  // nullptr: no warning of this kind
    const char* not_in_warnings;
};

// GoogleTest prints a failing case's parameter with this operator. It has to be in the namespace
// of ExplanationCase to be found; without it the output would be the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ExplanationCase& c) { return out << c.file; }

class Explains : public ::testing::TestWithParam<ExplanationCase> {};

// Longer than the tool's buffer, as input-long-passphrase.p12 was written.
const std::string passphrase_of_1100_bytes = test::long_passphrase(1100);

const ExplanationCase explanation_cases[] = {
    // What the application's reader does not read, named with the fix.
    {"reading-bom-before-certificate.pem", test::passphrase,
     "line 16 begins with a UTF-8 byte-order mark (EF BB BF): the reader does not see the CERTIFICATE block it "
     "starts",
     "convert it: quorvane-convert reads the file without the mark: quorvane-convert ", nullptr, nullptr},
    {"reading-begin-after-254-bytes.pem", test::passphrase,
     "line 1 holds a BEGIN line (RSA PRIVATE KEY) after 254 bytes of other text: the reader sees a BEGIN line only "
     "where a line starts, or 253 bytes into a longer one",
     "put each BEGIN line on a line of its own", nullptr, nullptr},
    {"reading-key-on-one-line.pem", test::passphrase, "line 2 of the RSA PRIVATE KEY block at line 1 has",
     "convert it: quorvane-convert writes the base64 in lines of 64: quorvane-convert ", nullptr, nullptr},
    {"reading-pkcs8-as-ec-private-key.pem", test::passphrase,
     "the key block at line 1 is labelled EC PRIVATE KEY but holds a PKCS#8 key",
     "convert it: quorvane-convert writes the key in the form its label names: quorvane-convert ", nullptr, nullptr},
    {"reading-brainpool-sec1.pem", test::passphrase,
     "the key block at line 1 (EC PRIVATE KEY) holds an EC key on brainpoolP256r1, a curve OpenSSL 0.9.8 does not "
     "know",
     "a new key on P-256, P-384 or P-521, and a certificate for it, are needed", nullptr, nullptr},
    {"reading-sm2-explicit-as-ec.pem", test::passphrase,
     "holds a key of type SM2: Quorvane accepts only RSA, DSA or EC keys; its curve is written out in explicit "
     "parameters, so OpenSSL 0.9.8 reads it as an EC key",
     "a new RSA or EC key", nullptr, nullptr},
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
    // Keys as other producers write them: named, with the remedy that works.
    {"pkcs1-under-pkcs8-label.pem", nullptr,
     "the key block at line 1 holds a PKCS#1 RSA key under the PKCS#8 label PRIVATE KEY, which Quorvane reads as "
     "PKCS#8 only",
     "convert it: quorvane-convert ", nullptr, nullptr},
    {"pkcs8-rsa-pss-parameters.pem", test::passphrase, "(PRIVATE KEY) holds a key of type RSA-PSS: Quorvane accepts",
     "a new RSA or EC key", nullptr, nullptr},
    {"pkcs8-pbes2-aes-256-gcm.pem", test::passphrase,
     "; its encryption is AES-256-GCM, which this OpenSSL cannot decrypt, so no conversion here reads it",
     "decrypt the key with the program that wrote it", nullptr, nullptr},
    {"dropbear-rsa-key", nullptr, "dropbear-rsa-key is a Dropbear private key (ssh-rsa)",
     "dropbearconvert dropbear openssh ", nullptr, nullptr},
    {"wrapped-kubernetes-secret-quoted.yaml", nullptr, "is a Kubernetes TLS Secret in YAML",
     "kubectl get secret NAME -o json > ", nullptr, nullptr},
    {"wrapped-kubernetes-string-data.yaml", nullptr, "is a Kubernetes TLS Secret in YAML",
     "quorvane-convert reads it as it was meant (indented lines read without their indent)", nullptr, nullptr},
    {"pkcs12-pbmac1.p12", test::passphrase, "; its MAC is PBMAC1, which this OpenSSL cannot check",
     "open it with an OpenSSL that checks PBMAC1 (3.4 or later)", nullptr, nullptr},
};

// Each row makes one report, and all its texts are checked on that report. The checks are EXPECT,
// so one wrong text does not hide the others, and each prints the full text it searched.
TEST_P(Explains, ReasonRemedyAndWarnings)
{
    const ExplanationCase& c = GetParam();
    const std::string path = fixture(c.file);
    // A row without a passphrase goes to explain_file with default options, which carry no
    // passphrase source at all. This differs from explain(), which always supplies a source marked
    // as read from a file, even when its phrase is empty.
    const ExplainReport report =
        c.passphrase != nullptr ? explain(path, c.passphrase) : explain_file(path.c_str(), ExplainOptions{});
    EXPECT_NE(report.reason.find(c.in_reason), std::string::npos) << report.reason;
    EXPECT_NE(report.remedy.find(c.in_remedy), std::string::npos) << report.remedy;
    // The warnings become one text with a newline after each, so a row need not know their order
    // or number. An expected text without a newline cannot match across two warnings.
    const std::string warnings = joined(report.warnings);
    if (c.in_warnings != nullptr) {
        EXPECT_NE(warnings.find(c.in_warnings), std::string::npos) << warnings;
    }
    // Guards against a warning of the wrong kind: for mismatched-certificate.pem the text must say
    // that the certificate does not belong to the key, and must not also say "expired".
    if (c.not_in_warnings != nullptr) {
        EXPECT_EQ(warnings.find(c.not_in_warnings), std::string::npos) << warnings;
    }
}

// The generated test names end in the row's index, counted from 0, because no name generator is
// given. Inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, Explains, ::testing::ValuesIn(explanation_cases));

// A later key read without any passphrase, the one the converter takes,
// is one that needs none, and is named so.
TEST(ExplainReasons, LaterKeyTakenWithoutAPassphraseNeedsNone)
{
    const TemporaryFile file("-----BEGIN RSA PRIVATE KEY-----\nMAMCAQA=\n-----END RSA PRIVATE KEY-----\n" +
                             read_text(fixture("rsa-plain.pem")));
    const ExplainReport report = explain_file(file.path.c_str(), ExplainOptions{});
    EXPECT_EQ(report.passphrase, PassphraseUse::not_given);
    EXPECT_NE(report.reason.find("; the key block at line 4 (RSA PRIVATE KEY) needs no passphrase and has its "
                                 "certificate"),
              std::string::npos)
        << report.reason;
}

// The explainer reads a file twice, with the tool's scanner and with the
// reader of every input form, and joins the two by the block that decided
// the key read: a block the application's reader does not see (after a
// byte-order mark) or a line it passes over (one that only starts like a
// BEGIN line) must not move the reason onto another block.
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
         "line 1 begins with a UTF-8 byte-order mark (EF BB BF): the reader does not see the ENCRYPTED PRIVATE KEY "
         "block it starts",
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
        // The two passphrases lead to different remedies for the same file: convert-modern.p12
        // with test::other_passphrase is told to check the passphrase first. The rule must hold on
        // both paths.
        for (const char* passphrase : {test::passphrase, test::other_passphrase}) {
            const ExplainReport report = explain(fixture(file), passphrase);
            EXPECT_FALSE(report.accepted) << file;
            // The file as the source of a redirection. The text ends at the first ">", so it
            // catches both "FILE > new" and "FILE >> other"; the next check covers the file as the
            // target of an append.
            EXPECT_EQ(report.remedy.find(shell_word(fixture(file)) + " >"), std::string::npos) << report.remedy;
            EXPECT_EQ(report.remedy.find(">> " + shell_word(fixture(file))), std::string::npos) << report.remedy;
            // "no block labelled" is the wording for a PEM file that lacks its key or its
            // certificate, as with key-only.pem in the table, and would mislead for a binary file.
            EXPECT_EQ(report.reason.find("no block labelled"), std::string::npos) << report.reason;
        }
    }
}

// What the shell makes of `word`, run as printf's argument.
std::string shell_reads(const std::string& word)
{
    // The word goes into a script file and not into the command string, so it passes through one
    // round of shell parsing only. printf reuses %s for further arguments and adds no separator,
    // so a badly quoted "with space.pem" would come back as "withspace.pem" and fail the
    // comparison.
    const TemporaryFile script("printf %s " + word);
    return test::shell_output("sh " + script.path);
}

// The remedy's command names the file so that the shell reads back the
// same name, whatever it holds.
TEST(ExplainRemedies, ShellReadsTheFileNameBack)
{
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char folder[] = "/tmp/quorvane-names-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // A file with only a certificate gets a remedy of a known shape, with KEYFILE in place of the
    // missing key, this file's name next and combined.pem last. The quoted name can be cut out
    // between the two fixed parts.
    const std::string certificate = read_text(fixture("certificate-only.pem"));
    // Each name breaks a different kind of careless quoting: word splitting, an apostrophe that
    // closes the quotes, expansion of $ and backquotes, a newline, a backslash with a wildcard,
    // and bytes that are not valid UTF-8.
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
        // sizeof counts the terminating zero, hence the - 1: the text before the name is 25
        // characters long, so the word starts at start + 25 and runs up to the space before
        // combined.pem.
        const std::string word = report.remedy.substr(start + sizeof before - 1, end - start - (sizeof before - 1));
        EXPECT_EQ(shell_reads(word), path);
        // The same names must not reach the terminal raw. Byte 0x9B in the last name lies in the
        // range expect_harmless refuses, so the text output has to show it in another form.
        expect_harmless(rendered(report));
        // rmdir removes only an empty folder, so each file has to go before the loop ends.
        std::remove(path.c_str());
    }
    rmdir(folder);
}

// The reason names the first TRUSTED CERTIFICATE block, not a later one.
TEST(ExplainReasons, TrustedOnlyReasonNamesTheFirstTrustedBlock)
{
    const TemporaryFile file(read_text(fixture("trusted-certificate.pem")) +
                             block_of("trusted-certificate.pem", "TRUSTED CERTIFICATE"));
    const ExplainReport report = explain(file.path, test::passphrase);
    EXPECT_NE(report.reason.find("(the first at line 19)"), std::string::npos) << report.reason;
}

// A remedy for one half of a pair carries the explainer's passphrase
// option, as every command it gives does, so that it works in a script.
TEST(ExplainRemedies, TheOtherHalfsCommandCarriesThePassphraseFile)
{
    const auto source = given_passphrase(test::passphrase);
    source->file = "pass.txt";
    ExplainOptions options;
    options.passphrase = source.get();
    const ExplainReport report = explain_file(fixture("input-certificate.der").c_str(), options);
    EXPECT_NE(report.remedy.find("quorvane-convert --passphrase-file pass.txt "), std::string::npos) << report.remedy;
}

// A signing request beside a key stands where its certificate should: it is
// named, in the reason and for programs.
TEST(ExplainReasons, RequestBesideTheKeyIsNamed)
{
    const std::string key = read_text(fixture("rsa-plain.pem"));
    const std::string end = "-----END RSA PRIVATE KEY-----\n";
    const std::string request =
        test::shell_output("openssl req -new -key '" + fixture("rsa-plain.pem") + "' -subj /CN=request 2>/dev/null");
    ASSERT_NE(request.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
    const TemporaryFile file(key.substr(0, key.find(end) + end.size()) + request);
    const ExplainReport report = explain(file.path, test::passphrase);
    EXPECT_FALSE(report.accepted);
    EXPECT_NE(report.reason.find("; the certificate signing request in it is not a certificate"), std::string::npos)
        << report.reason;
    EXPECT_EQ(nlohmann::json::parse(to_json_line(report))["form"], "certificate_request");
}

// An encrypted PKCS#8 key in DER, made by the openssl command: the reason
// names its form whole.
TEST(ExplainReasons, EncryptedPkcs8KeyInDer)
{
    // Reserves a unique name for openssl to write to; the destructor then removes the key.
    const TemporaryFile der("");
    const std::string command = "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:" + std::string(test::passphrase) +
                                " -outform DER -in '" + fixture("rsa-plain.pem") + "' -out '" + der.path +
                                "' >/dev/null 2>&1";
    // Stops here if openssl is not installed or refuses the options, as the later checks would
    // then describe some other input.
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

// A Ctrl-Z line between the key and the certificate: on Windows the check
// reads the file in text mode, which ends there, so its certificate read
// finds nothing. The reason names the Ctrl-Z where the checker's read ends
// at it, and only there; the report is the check's on the text before it.
TEST(ExplainReasons, CtrlZNamedWhereTheChecksReadEndsAtIt)
{
    const std::string whole = key_then_certificate("\x1a\n");
    const TemporaryFile file(whole);
    const TemporaryFile read_in_text_mode(whole.substr(0, whole.find('\x1a')));
    const struct {
        TextEnd end;
        const char* reason;
        const char* remedy_start;
        ReadingDifference difference;
    } cases[] = {
        {TextEnd::ctrl_z,
         "line 16 holds a Ctrl-Z (1A), where a read in text mode, as Quorvane's on Windows, ends the file: the "
         "CERTIFICATE block at line 17, and any after it, are not read",
         "convert it: quorvane-convert reads the file to its end and writes its blocks without the Ctrl-Z: "
         "quorvane-convert ",
         ReadingDifference::ctrl_z},
        {TextEnd::end_of_file, "no block labelled CERTIFICATE or X509 CERTIFICATE comes before the end of the file", "",
         ReadingDifference::none},
    };
    for (const auto& c : cases) {
        ExplainReport report = explain(read_in_text_mode.path, "");
        ASSERT_TRUE(report.certificate_read);
        ASSERT_EQ(report.certificate.finding, Finding::no_suitable_block);
        report.file = file.path;
        InputFacts facts = gather_input_facts(file.path.c_str(), nullptr, Listing{}, nullptr);
        facts.pitfalls = find_reading_pitfalls(file.path.c_str(), c.end);
        explain_verdict(ExplainOptions{}, Listing{}, facts, report);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.remedy.rfind(c.remedy_start, 0), 0U) << report.remedy;
        EXPECT_EQ(report.reading_difference, c.difference);
    }
}

// A folder given as a file: POSIX opens it and its read finds no block,
// Windows does not open it. Either way it is said to be a folder.
TEST(ExplainReasons, AFolderIsOneWhicheverWayItsReadFailed)
{
    const TemporaryFile file("");
    const InputFacts facts = gather_input_facts(file.folder.c_str(), nullptr, Listing{}, nullptr);
    for (const Finding finding : {Finding::no_suitable_block, Finding::cannot_open}) {
        ExplainReport report;
        report.file = file.folder;
        report.key.finding = finding;
        explain_verdict(ExplainOptions{}, Listing{}, facts, report);
        EXPECT_EQ(report.reason, command_word(file.folder) + " is a folder, not a file");
        EXPECT_EQ(report.remedy.rfind("name the key's file and its certificate's file in it", 0), 0U) << report.remedy;
    }
    EXPECT_EQ(explain(file.folder, "").reason, command_word(file.folder) + " is a folder, not a file");
}

}  // namespace
}  // namespace quorvane

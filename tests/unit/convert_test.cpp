/*
 * Runs the converter in-process through run_convert on fixture files and judges it by its exit
 * status and by what it leaves on disk. Each test gets its own temporary folder, filled with
 * passphrase files before the body runs and emptied afterwards. Successful conversions are
 * examined twice: check_credentials must accept the output with the new passphrase, and the raw
 * PEM blocks must have the expected labels, headers and certificate bytes. Refusals compare the
 * folder listing before and after, so a leftover temporary file fails them. The last tests call
 * read_passphrase_file directly to pin down how a line is cut.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "credentials.h"
#include "fixtures.h"
#include "passphrase_input.h"

namespace quorvane {
namespace {

// Held without a line end: SetUp adds the newline in new.pass, the reader drops it again, and the
// tests copy this same text straight into a PasswordBuffer.
const char* const new_passphrase = "new-pass-phrase";

// Binary mode keeps the bytes as stored, so contents can be compared exactly. A file that cannot
// be opened gives an empty string, just as an empty file does.
std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text)
{
    // Creates the file or truncates an existing one. The stream is flushed and closed on return,
    // so the converter then sees the full contents.
    std::ofstream file(path, std::ios::binary);
    file << text;
}

struct PemBlock {
    std::string label;
    // The header lines between the BEGIN line and the base64 text, such as DEK-Info. Empty when
    // the block has none.
    std::string header;
    // The bytes after base64 decoding, still encrypted if the header names a cipher.
    std::vector<unsigned char> data;
};

// Every block of a PEM file, undecoded.
std::vector<PemBlock> pem_blocks(const std::string& path)
{
    std::vector<PemBlock> blocks;
    // If the file cannot be opened, the loop below never starts and the result is empty, which the
    // callers' size assertions catch.
    BioPtr file(BIO_new_file(path.c_str(), "rb"));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Each successful read allocates three new buffers, so they are copied and freed in every
    // round. The end of the file, or a block that cannot be read, ends the loop.
    while (file && PEM_read_bio(file.get(), &name, &header, &data, &length) == 1) {
        blocks.push_back({name, header, std::vector<unsigned char>(data, data + length)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return blocks;
}

// The SubjectPublicKeyInfo of a certificate block, re-encoded as stored.
std::vector<unsigned char> certificate_public_key(const std::vector<unsigned char>& der)
{
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate cursor.
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    unsigned char* encoded = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, and the caller must free it.
    // The X509_PUBKEY still belongs to the certificate and is not freed here. A block that is not
    // a certificate gives length 0.
    const int length = certificate ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &encoded) : 0;
    // Encoding reports failure with a negative length. Clamping it to 0 makes the range empty
    // instead of running backwards from a null pointer.
    std::vector<unsigned char> result(encoded, encoded + std::max(length, 0));
    OPENSSL_free(encoded);
    return result;
}

// Writes the same SubjectPublicKeyInfo DER form that certificate_public_key returns, so a key and
// its certificate can be matched byte for byte. The key is only borrowed.
std::vector<unsigned char> key_public_key(EVP_PKEY* key)
{
    unsigned char* encoded = nullptr;
    const int length = i2d_PUBKEY(key, &encoded);
    std::vector<unsigned char> result(encoded, encoded + std::max(length, 0));
    OPENSSL_free(encoded);
    return result;
}

// Passed to check_credentials as its source of further phrases. It supplies none, so acceptance
// has to come from the passphrase handed over directly.
bool never_a_phrase(PasswordBuffer& /*phrase*/) { return false; }

class ConvertTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // final name is known only after the call.
        std::string pattern = ::testing::TempDir() + "quorvane-convert-test-XXXXXX";
        // A fatal failure here makes GoogleTest skip the test body. TearDown still runs, but
        // folder is then empty, so entries() finds nothing to remove.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // These files are named by the parameter tables and by the literal listings in the tests.
        // Adding one here means adding it to those listings too.
        write_text(path("input.pass"), std::string(test::passphrase) + "\n");
        write_text(path("new.pass"), std::string(new_passphrase) + "\n");
        write_text(path("wrong.pass"), std::string(test::other_passphrase) + "\n");
        write_text(path("empty.pass"), "");
    }

    void TearDown() override
    {
        // rmdir works only on an empty folder, so the entries go first. std::remove also deletes
        // an empty subfolder, which FailedRenameLeavesNoTemporaryFile leaves behind. Errors are
        // ignored and do not fail the test.
        for (const std::string& name : entries())
            static_cast<void>(std::remove(path(name).c_str()));
        static_cast<void>(rmdir(folder.c_str()));
    }

    [[nodiscard]] std::string path(const std::string& name) const { return folder + "/" + name; }

    // Lists names only, without descending into subfolders or looking at contents.
    [[nodiscard]] std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR* directory = opendir(folder.c_str());
        // A folder that cannot be opened gives an empty list.
        for (dirent* entry = directory != nullptr ? readdir(directory) : nullptr; entry != nullptr;
             entry = readdir(directory)) {
            const std::string name = entry->d_name;
            // Only these two exact names are skipped. Other names starting with a dot stay in the
            // list, so a hidden temporary file would be noticed.
            if (name != "." && name != "..")
                names.push_back(name);
        }
        if (directory != nullptr)
            closedir(directory);
        // readdir promises no order. Sorting lets the result be compared with literal lists, which
        // must therefore be in alphabetical order themselves.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs the command; every passphrase comes from a file, so it never asks.
    static int convert(std::vector<std::string> arguments)
    {
        // Must come before the pointers are collected: inserting moves the strings and would leave
        // those pointers dangling.
        arguments.insert(arguments.begin(), "quorvane-convert");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // The closing null is part of the argv convention but is not counted. Two arguments give
        // argc 3, program name included, and four entries in argv.
        argv.push_back(nullptr);
        return run_convert(static_cast<int>(arguments.size()), argv.data());
    }

    // Has no trailing slash, since path() adds one. Stays empty until mkdtemp has succeeded.
    std::string folder;
};

// One accepted input with the options to add and the output it must produce.
struct Conversion {
    // Becomes part of the test's name, so it must be unique within the table and use only letters,
    // digits and underscores.
    const char* name;
    const char* input;
    // Only what is special to the row. The test itself appends the passphrase files and the two
    // paths.
    std::vector<std::string> options;
    const char* key_label;
    const char* dek_info;                   // the DEK-Info header written; null for none
    std::vector<const char*> certificates;  // the fixtures whose certificates follow the key, in order
};

// GoogleTest finds this by argument type and prints the row's name on failure. Without it the
// report would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Conversion& conversion) { return out << conversion.name; }

class ConvertAccepted : public ConvertTest, public ::testing::WithParamInterface<Conversion> {};

// Each of these fixtures must hold exactly one block, which the test asserts before comparing its
// bytes with the output.
const char* const rsa_certificate = "convert-rsa-certificate.pem";
const char* const ca_certificate = "convert-ca-certificate.pem";
const char* const ec_certificate = "convert-ec-certificate.pem";

TEST_P(ConvertAccepted, WritesAFileTheCheckAcceptsWithTheSameKeyItsCertificateFirst)
{
    const Conversion& conversion = GetParam();
    const std::string output = path("out.pem");
    std::vector<std::string> arguments = conversion.options;
    arguments.insert(arguments.end(), {"--passphrase-file", path("input.pass")});
    // A row without a DEK-Info header expects a plain key, so no new passphrase is passed.
    if (conversion.dek_info != nullptr)
        arguments.insert(arguments.end(), {"--new-passphrase-file", path("new.pass")});
    arguments.insert(arguments.end(), {test::fixture(conversion.input), output});
    // Fatal, because everything below reads the output file.
    ASSERT_EQ(convert(arguments), convert_succeeded);

    struct stat status {};
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    PasswordBuffer passphrase;
    // The check gets the new phrase, not the one that opened the input, so acceptance shows that
    // the key was encrypted again. For a plain key the buffer stays as constructed.
    if (conversion.dek_info != nullptr)
        std::snprintf(passphrase.text, sizeof passphrase.text, "%s", new_passphrase);
    const CheckReport report = check_credentials(output.c_str(), passphrase, never_a_phrase);
    ASSERT_TRUE(report.accepted()) << report.key.label << " " << report.key.cipher;

    const std::vector<PemBlock> blocks = pem_blocks(output);
    // One key block plus the certificates: three blocks for a row with two certificates, two for a
    // row with one. The indexing below relies on this count.
    ASSERT_EQ(blocks.size(), conversion.certificates.size() + 1);
    EXPECT_EQ(blocks[0].label, conversion.key_label);
    if (conversion.dek_info != nullptr) {
        // A substring match, because the header holds other text as well. The comma in
        // "AES-256-CBC," marks the end of the cipher name, and whatever follows it is not
        // compared.
        EXPECT_NE(blocks[0].header.find(std::string("DEK-Info: ") + conversion.dek_info), std::string::npos)
            << blocks[0].header;
    } else {
        EXPECT_EQ(blocks[0].header, "");
    }
    // Block 0 is the key, so certificate 0 is in block 1.
    for (std::size_t index = 0; index < conversion.certificates.size(); ++index) {
        const std::vector<PemBlock> expected = pem_blocks(test::fixture(conversion.certificates[index]));
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(blocks[index + 1].label, "CERTIFICATE");
        // Comparing whole encodings shows that the certificates were carried over unchanged and in
        // the expected order.
        EXPECT_EQ(blocks[index + 1].data, expected[0].data) << "certificate " << index;
    }
    // Block 1 must belong to the private key. Every row lists at least one certificate, so the
    // block exists.
    EXPECT_EQ(key_public_key(report.private_key.get()), certificate_public_key(blocks[1].data));
    // Only out.pem may have joined the four passphrase files.
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty.pass", "input.pass", "new.pass", "out.pem", "wrong.pass"}));
}

// The first six rows vary the input and use the default cipher, AES-256-CBC. The next seven choose
// the output cipher with --cipher, two more feed in traditional IDEA and RC4 keys, and the last
// writes a plain key. The other_certificate_first row expects the key's own certificate to be
// moved to the front. The RC4 row expects a blank instead of a comma and ends in a newline, so it
// fixes the rest of that header line, while the other encrypted rows leave it open.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertAccepted,
    ::testing::Values(Conversion{"pkcs8_pbes2",
                                 "convert-pkcs8-pbes2.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"traditional_bf_cbc",
                                 "convert-bf-cbc.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"pkcs12_modern",
                                 "convert-modern.p12",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"pkcs12_legacy_rc2_3des",
                                 "convert-legacy.p12",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{
                          "ec_p256", "convert-ec-p256.pem", {}, "EC PRIVATE KEY", "AES-256-CBC,", {ec_certificate}},
                      Conversion{"other_certificate_first",
                                 "convert-ca-first.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"cipher_des_ede3_cbc",
                                 "convert-bf-cbc.pem",
                                 {"--cipher", "DES-EDE3-CBC"},
                                 "RSA PRIVATE KEY",
                                 "DES-EDE3-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"cipher_des_cbc_legacy",
                                 "convert-pkcs8-pbes2.pem",
                                 {"--cipher", "DES-CBC"},
                                 "RSA PRIVATE KEY",
                                 "DES-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"cipher_rc4_salt_after_a_blank",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "RC4"},
                                 "EC PRIVATE KEY",
                                 "RC4 0000000000000000\n",
                                 {ec_certificate}},
                      Conversion{"cipher_rc2_cbc",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "RC2-CBC"},
                                 "EC PRIVATE KEY",
                                 "RC2-CBC,",
                                 {ec_certificate}},
                      Conversion{"cipher_aes_128_cbc",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "AES-128-CBC"},
                                 "EC PRIVATE KEY",
                                 "AES-128-CBC,",
                                 {ec_certificate}},
                      Conversion{"cipher_aes_192_cbc",
                                 "convert-ec-p256.pem",
                                 {"--cipher", "AES-192-CBC"},
                                 "EC PRIVATE KEY",
                                 "AES-192-CBC,",
                                 {ec_certificate}},
                      Conversion{"cipher_idea_cbc_where_openssl_lacks_it",
                                 "convert-bf-cbc.pem",
                                 {"--cipher", "IDEA-CBC"},
                                 "RSA PRIVATE KEY",
                                 "IDEA-CBC,",
                                 {rsa_certificate, ca_certificate}},
                      Conversion{"traditional_idea_cbc_input",
                                 "rsa-idea-cbc.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {"certificate-only.pem"}},
                      Conversion{"traditional_rc4_input_without_comma",
                                 "rsa-rc4-no-comma.pem",
                                 {},
                                 "RSA PRIVATE KEY",
                                 "AES-256-CBC,",
                                 {"certificate-only.pem"}},
                      Conversion{"unencrypted",
                                 "convert-modern.p12",
                                 {"--unencrypted"},
                                 "RSA PRIVATE KEY",
                                 nullptr,
                                 {rsa_certificate, ca_certificate}}),
    [](const ::testing::TestParamInfo<Conversion>& info) { return std::string(info.param.name); });

// One run that must fail, with its exact exit status.
struct Refusal {
    const char* name;
    const char* input;
    // Complete apart from the two paths: unlike a Conversion row, this one must name its
    // passphrase files itself.
    std::vector<std::string> options;
    // In the table, convert_usage_error goes with a bad cipher name, conflicting options or an
    // unreadable passphrase file. convert_failed goes with problems in the input, the phrases or
    // an existing output.
    int status;
    // When true, out.pem is created first, and its text must survive the run.
    bool output_exists;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class ConvertRefused : public ConvertTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ConvertRefused, EndsWithAnErrorAndLeavesTheFolderAsItWas)
{
    const Refusal& refusal = GetParam();
    const std::string output = path("out.pem");
    const std::string previous = "an earlier file\n";
    // Written before the listing is taken, so out.pem counts as part of the folder's earlier
    // state.
    if (refusal.output_exists)
        write_text(output, previous);
    const std::vector<std::string> before = entries();
    std::vector<std::string> arguments;
    // The folder's name is not known until SetUp, long after the table is built, so paths are
    // filled in here: "@wrong.pass" becomes the folder, a slash and "wrong.pass". An option must
    // not be empty, because its first character is read.
    for (const std::string& option : refusal.options)
        arguments.push_back(option.front() == '@' ? path(option.substr(1)) : option);
    arguments.insert(arguments.end(), {test::fixture(refusal.input), output});

    // Not fatal, so the folder is still compared when the status differs.
    EXPECT_EQ(convert(arguments), refusal.status);
    EXPECT_EQ(entries(), before);
    if (refusal.output_exists) {
        // The listing compares names only. This catches an output that was truncated or replaced
        // under the same name.
        EXPECT_EQ(read_text(output), previous);
    }
}

// "@name" stands for a file of the test's folder.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertRefused,
    ::testing::Values(
        Refusal{"ed25519_key", "convert-ed25519.pem", {"--new-passphrase-file", "@new.pass"}, convert_failed, false},
        Refusal{"wrong_passphrase_traditional",
                "convert-bf-cbc.pem",
                {"--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"wrong_passphrase_pkcs8",
                "convert-pkcs8-pbes2.pem",
                {"--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"wrong_passphrase_pkcs12",
                "convert-modern.p12",
                {"--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"wrong_passphrase_over_existing_output",
                "convert-legacy.p12",
                {"--force", "--passphrase-file", "@wrong.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                true},
        Refusal{"existing_output_without_force",
                "convert-pkcs8-pbes2.pem",
                {"--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                true},
        Refusal{"no_certificate_of_the_key",
                "convert-no-certificate-of-key.pem",
                {"--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_failed,
                false},
        Refusal{"empty_new_passphrase",
                "convert-pkcs8-pbes2.pem",
                {"--passphrase-file", "@input.pass", "--new-passphrase-file", "@empty.pass"},
                convert_failed,
                false},
        Refusal{"cipher_outside_the_accepted_eight",
                "convert-bf-cbc.pem",
                {"--cipher", "BF-CBC", "--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_usage_error,
                false},
        Refusal{"cipher_in_lower_case",
                "convert-bf-cbc.pem",
                {"--cipher", "aes-256-cbc", "--passphrase-file", "@input.pass", "--new-passphrase-file", "@new.pass"},
                convert_usage_error,
                false},
        Refusal{"unreadable_passphrase_file",
                "convert-bf-cbc.pem",
                {"--passphrase-file", "@missing.pass", "--new-passphrase-file", "@new.pass"},
                convert_usage_error,
                false},
        Refusal{"unencrypted_with_a_cipher",
                "convert-bf-cbc.pem",
                {"--unencrypted", "--cipher", "AES-128-CBC", "--passphrase-file", "@input.pass"},
                convert_usage_error,
                false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Input and output are the same path, so the conversion has to replace the file it has just read.
TEST_F(ConvertTest, ReplacesItsOwnInputWithForceAndNeverLeavesTheOldMode)
{
    const std::string input = path("credentials.pem");
    // Works on a copy, because the run overwrites its input and the fixture is shared.
    write_text(input, read_text(test::fixture("convert-bf-cbc.pem")));
    // Set explicitly so that the umask plays no part. Finding 0600 afterwards then shows that the
    // mode was not taken over from the replaced file.
    ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    ASSERT_EQ(convert({"--force", "--passphrase-file", path("input.pass"), "--new-passphrase-file", path("new.pass"),
                       input, input}),
              convert_succeeded);
    struct stat status {};
    ASSERT_EQ(stat(input.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    PasswordBuffer passphrase;
    std::snprintf(passphrase.text, sizeof passphrase.text, "%s", new_passphrase);
    // Opening the file with the new phrase shows that it holds the converted key and not the old
    // contents.
    EXPECT_TRUE(check_credentials(input.c_str(), passphrase, never_a_phrase).accepted());
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"credentials.pem", "empty.pass", "input.pass", "new.pass", "wrong.pass"}));
}

// The file is written beside OUTPUT, then renamed into place: when the
// rename fails (OUTPUT is a folder here), the written file goes too.
TEST_F(ConvertTest, FailedRenameLeavesNoTemporaryFile)
{
    // A regular file cannot be renamed over a folder, which forces the last step to fail. --force
    // is needed because an existing output is refused without it, and the run could then fail for
    // that reason instead.
    ASSERT_EQ(mkdir(path("out.pem").c_str(), 0700), 0);
    EXPECT_EQ(convert({"--force", "--passphrase-file", path("input.pass"), "--new-passphrase-file", path("new.pass"),
                       test::fixture("convert-bf-cbc.pem"), path("out.pem")}),
              convert_failed);
    // The out.pem listed here is the folder made above, still in place. Any further name would be
    // the temporary file.
    EXPECT_EQ(entries(), (std::vector<std::string>{"empty.pass", "input.pass", "new.pass", "out.pem", "wrong.pass"}));
}

// One passphrase file's exact bytes and the phrase that must be read from them.
struct PassphraseFile {
    const char* name;
    std::string contents;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const PassphraseFile& file) { return out << file.name; }

class PassphraseFileRead : public ConvertTest, public ::testing::WithParamInterface<PassphraseFile> {};

TEST_P(PassphraseFileRead, TakesTheFirstLineWithoutItsEndCutToTheToolsLength)
{
    // Written under a name that SetUp does not use, so the standard passphrase files stay as they
    // are.
    write_text(path("phrase"), GetParam().contents);
    PasswordBuffer phrase;
    std::string error;
    ASSERT_TRUE(read_passphrase_file(path("phrase").c_str(), phrase, error)) << error;
    // Building the string from text stops at the first null character, so the comparison also
    // covers where the phrase ends in the buffer.
    EXPECT_EQ(std::string(phrase.text), GetParam().expected);
}

// At most 1024 characters are kept: 1500 x give 1024. A carriage return is dropped only right
// before the newline, so "a\rb" keeps its own. The last two rows sit on the limit. After 1024 y
// the carriage return falls just past the kept part. After 1023 z it is the 1024th character, so
// it would fit, and still has to be dropped. An empty file counts as a successful read of an empty
// phrase.
INSTANTIATE_TEST_SUITE_P(
    Lines, PassphraseFileRead,
    ::testing::Values(
        PassphraseFile{"newline", "secret\n", "secret"},
        PassphraseFile{"carriage_return_newline", "secret\r\n", "secret"},
        PassphraseFile{"no_line_end", "secret", "secret"}, PassphraseFile{"empty", "", ""},
        PassphraseFile{"second_line_ignored", "first\nsecond\n", "first"},
        PassphraseFile{"inner_carriage_return_kept", "a\rb\n", "a\rb"},
        PassphraseFile{"spaces_kept", " two words \n", " two words "},
        PassphraseFile{"longer_than_the_buffer", std::string(1500, 'x') + "\n", std::string(1024, 'x')},
        PassphraseFile{"carriage_return_past_the_buffer", std::string(1024, 'y') + "\r\n", std::string(1024, 'y')},
        PassphraseFile{"carriage_return_ending_the_buffer", std::string(1023, 'z') + "\r\n", std::string(1023, 'z')}),
    [](const ::testing::TestParamInfo<PassphraseFile>& info) { return std::string(info.param.name); });

// Failure is reported by the return value, with a message that must contain the path so that the
// user can tell which file was meant.
TEST_F(ConvertTest, UnreadablePassphraseFileIsAnErrorNamingIt)
{
    PasswordBuffer phrase;
    std::string error;
    EXPECT_FALSE(read_passphrase_file(path("missing").c_str(), phrase, error));
    EXPECT_NE(error.find(path("missing")), std::string::npos) << error;
}

}  // namespace
}  // namespace quorvane

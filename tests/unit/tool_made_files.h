// Files made at test time by the Debian tools that make them, in a folder
// of the test's own, for the suites that read what people really bring; a
// case whose tool is not installed is skipped, saying which package has it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "command_run.h"
#include "convert.h"
#include "credentials.h"
#include "folder_test.h"
#include "input_reader.h"
#include "passphrase_buffer.h"

namespace quorvane::test {

inline bool never_a_phrase(PassphraseBuffer& /*phrase*/) { return false; }

inline bool tool_installed(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder of the test's own, where the real tools write the files read.
class FormsTest : public FolderTest {
  protected:
    // Runs the shell `commands` in the folder, quietly; true when they succeed.
    [[nodiscard]] bool make(const std::string& commands) const
    {
        return std::system(("cd '" + folder + "' && { " + commands + "; } >/dev/null 2>&1 </dev/null").c_str()) == 0;
    }

    // A key (key.pem, unencrypted PKCS#8) and its self-signed certificate
    // (cert.pem), written by the openssl command.
    void make_key_and_certificate() const
    {
        ASSERT_TRUE(make("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 "
                         "-subj /CN=forms-leaf"));
    }

    static CommandRun convert(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "quorvane-convert");
        return run_command(run_convert, arguments);
    }

    // The check of a file written unencrypted.
    static CheckReport check(const std::string& file)
    {
        PassphraseBuffer passphrase;
        return check_credentials(file.c_str(), passphrase, never_a_phrase);
    }
};

// The subjects of a PEM file's certificates, in order.
inline std::vector<std::string> subjects(const std::string& file)
{
    std::vector<std::string> found;
    BioPtr in(BIO_new_file(file.c_str(), "r"));
    while (in) {
        X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        found.push_back(certificate_subject(certificate.get()));
    }
    ERR_clear_error();
    return found;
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

}  // namespace quorvane::test

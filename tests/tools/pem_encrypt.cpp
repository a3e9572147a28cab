// Writes DER as a traditional encrypted PEM block with the project's own PEM
// encryption, for the fixture writer (scripts/make-fixtures): the openssl
// command cannot write IDEA on Debian, writes RC4 with a random salt, and
// silently writes a key unencrypted under a cipher it lacks.
//
//   pem_encrypt [--dek-info-name NAME] [--whole-passphrase] LABEL CIPHER PASSPHRASE [DER-FILE]
//
// The DER comes from DER-FILE, or standard input; the block goes to standard
// output. CIPHER is any name OpenSSL's default and legacy providers know, or
// IDEA-CBC; DEK-Info names it as given, or as NAME (another case, an alias).
// The passphrase is cut to the libraries' buffer as every reader cuts it,
// unless --whole-passphrase asks for it whole, as a writer without that
// buffer would use it.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "openssl_library.h"
#include "openssl_ptr.h"
#include "passphrase_buffer.h"
#include "pem_encryption.h"

namespace {

struct Arguments {
    std::string dek_info_name;
    bool whole_passphrase = false;
    std::vector<std::string> positional;
};

bool parse_arguments(int argc, char** argv, Arguments& arguments)
{
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--dek-info-name" && index + 1 < argc)
            arguments.dek_info_name = argv[++index];
        else if (argument == "--whole-passphrase")
            arguments.whole_passphrase = true;
        else
            arguments.positional.push_back(argument);
    }
    return arguments.positional.size() == 3 || arguments.positional.size() == 4;
}

bool read_der(const Arguments& arguments, std::vector<unsigned char>& der)
{
    quorvane::FilePtr file(arguments.positional.size() == 4 ? std::fopen(arguments.positional[3].c_str(), "rb")
                                                            : nullptr);
    FILE* input = arguments.positional.size() == 4 ? file.get() : stdin;
    if (input == nullptr)
        return false;
    unsigned char chunk[4096];
    for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, input)) > 0;)
        der.insert(der.end(), chunk, chunk + got);
    return std::ferror(input) == 0 && !der.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (!parse_arguments(argc, argv, arguments)) {
        std::cerr << "usage: pem_encrypt [--dek-info-name NAME] [--whole-passphrase] LABEL CIPHER PASSPHRASE "
                     "[DER-FILE]\n";
        return 2;
    }
    const std::string& label = arguments.positional[0];
    const std::string& cipher = arguments.positional[1];
    const std::string& passphrase = arguments.positional[2];
    std::vector<unsigned char> der;
    if (!read_der(arguments, der)) {
        std::cerr << "pem_encrypt: no DER to encrypt\n";
        return 1;
    }
    const std::size_t passphrase_bytes =
        arguments.whole_passphrase ? passphrase.size() : quorvane::passphrase_length(passphrase.c_str());
    const quorvane::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || !quorvane::write_encrypted_block(quorvane::conversion_context(), out.get(), label.c_str(),
                                                 cipher.c_str(), passphrase.c_str(), passphrase_bytes, der.data(),
                                                 static_cast<long>(der.size()))) {
        std::cerr << "pem_encrypt: cannot encrypt with " << cipher << "\n";
        return 1;
    }
    char* text = nullptr;
    const long text_length = BIO_get_mem_data(out.get(), &text);
    std::string block(text, static_cast<std::size_t>(text_length));
    if (!arguments.dek_info_name.empty()) {
        const std::string written = "DEK-Info: " + cipher;
        block.replace(block.find(written), written.size(), "DEK-Info: " + arguments.dek_info_name);
    }
    std::cout << block;
    return std::cout.flush() ? 0 : 1;
}

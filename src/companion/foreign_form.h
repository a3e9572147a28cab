// What a file that holds no key or certificate Quorvane reads really is:
// the forms people bring by mistake (SSH, PuTTY and Dropbear keys, PKCS#7 bundles,
// signing requests, Java keystores, NSS databases, folders, empty files),
// text saved the wrong way (UTF-16, lines ending in CR alone), and the JSON
// that systems hand credentials out in. Each
// form's name, its stable name for programs, and the remedy that works for
// it are held here, in one table.
#pragma once

#include <cstddef>
#include <string>

namespace quorvane {

enum class ForeignForm {
    none,  // a form the reader of every input form reads, or nothing known
    directory,
    empty,
    utf16_text,
    cr_only_text,
    openssh_private_key,
    openssh_public_key,
    putty_key_v2,
    putty_key_v3,
    ssh2_private_key,
    ssh2_public_key,
    pkcs7_pem,
    pkcs7_der,
    certificate_request,
    java_keystore,
    java_jceks,
    nss_database,
    dropbear_private_key,
    kubernetes_secret_yaml,  // a TLS Secret as kubectl prints it in YAML
    json_pem,                // PEM text in JSON strings: read by the converter
    json_base64_pem,         // base64 of PEM text in JSON strings: read by the converter
};

struct ForeignFinding {
    ForeignForm form = ForeignForm::none;
    std::string key_type;              // an SSH key's type, as SSH names it ("ssh-rsa", "ssh-ed25519")
    std::size_t certificates = 0;      // a PKCS#7 bundle's
    bool sqlite = false;               // an NSS database in SQLite (cert9.db, key4.db), not Berkeley DB
    bool beside_certificates = false;  // a private key of another form, in a file that holds certificates too
};

// What the bytes of a file are, when they are one of the forms above.
ForeignFinding recognise_foreign_form(const unsigned char* data, std::size_t length);

// The form's stable name for programs ("openssh_private_key").
const char* foreign_form_id(ForeignForm form);

// "INPUT is an OpenSSH private key (ssh-rsa): ...", without a final stop.
std::string foreign_form_reason(const ForeignFinding& finding, const std::string& input);

// The commands that make of it what Quorvane reads, or why none can; every
// file name a shell word, every command writing a new file.
std::string foreign_form_remedy(const ForeignFinding& finding, const std::string& input);

}  // namespace quorvane

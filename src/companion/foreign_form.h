// The forms a file comes in, each with one name for people and one stable
// name for programs: those the input reader reads (PEM text, DER, PKCS#12),
// and what a file that holds no key or certificate Quorvane reads really
// is: the forms people bring by mistake (SSH, PuTTY and Dropbear keys,
// PKCS#7 bundles, signing requests, Java keystores, NSS databases, folders,
// empty files), text saved the wrong way (UTF-16, lines ending in CR
// alone), and the JSON that systems hand credentials out in, with the
// remedy that works for each. All of it is held here, in one table.
#pragma once

#include <cstddef>
#include <string>

namespace quorvane {

enum class FileForm {
    none,  // not a form people bring by mistake: one the reader reads, or nothing known
    // What the input reader reads (InputContents::form).
    empty,              // nothing in the file
    pem,                // PEM text
    pkcs12,             // PKCS#12, binary
    pkcs12_armoured,    // PKCS#12 in a PEM block labelled PKCS12
    der_key,            // a private key, DER (traditional or PKCS#8)
    der_encrypted_key,  // an encrypted PKCS#8 key, DER
    der_certificate,    // a certificate, DER
    pkcs7_der,          // a PKCS#7 bundle of certificates, DER
    unknown,            // none of the reader's forms
    // The forms people bring by mistake (ForeignFinding::form), beside
    // empty and pkcs7_der.
    directory,
    utf16_text,
    cr_only_text,
    openssh_private_key,
    openssh_public_key,
    putty_key_v2,
    putty_key_v3,
    ssh2_private_key,
    ssh2_public_key,
    pkcs7_pem,
    certificate_request,
    java_keystore,
    java_jceks,
    nss_database,
    dropbear_private_key,
    kubernetes_secret_yaml,  // a TLS Secret as kubectl prints it in YAML
    json_pem,                // PEM text in JSON strings: read by the converter
    json_base64_pem,         // base64 of PEM text in JSON strings: read by the converter
};

// "PEM text", "PKCS#12 (binary)", ...: the reader's forms.
const char* file_form_name(FileForm form);

// The form's stable name for programs: "pem", "pkcs12",
// "openssh_private_key", ...
const char* file_form_id(FileForm form);

struct ForeignFinding {
    FileForm form = FileForm::none;
    std::string key_type;              // an SSH key's type, as SSH names it ("ssh-rsa", "ssh-ed25519")
    std::size_t certificates = 0;      // a PKCS#7 bundle's
    bool sqlite = false;               // an NSS database in SQLite (cert9.db, key4.db), not Berkeley DB
    bool beside_certificates = false;  // a private key of another form, in a file that holds certificates too
};

// What the bytes of a file are, when they are one of the forms people
// bring by mistake.
ForeignFinding recognise_foreign_form(const unsigned char* data, std::size_t length);

// "INPUT is an OpenSSH private key (ssh-rsa): ...", without a final stop.
std::string foreign_form_reason(const ForeignFinding& finding, const std::string& input);

// The commands that make of it what Quorvane reads, or why none can; every
// file name a shell word, every command writing a new file.
std::string foreign_form_remedy(const ForeignFinding& finding, const std::string& input);

}  // namespace quorvane

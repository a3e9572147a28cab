// Why a read ended as it did, and what to do about it: one reason and one
// remedy per finding, filled in for the file at hand.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "credentials.h"
#include "explain_listing.h"
#include "explain_report.h"
#include "input_reader.h"

namespace quorvane {

// What the reader of every input form (input_reader.h) found in a
// file whose key read failed: the form, what a passphrase opens, and what
// the converter would take. It holds names and counts, never a key.
enum class PartnerNeed { none, certificate, key };

struct InputFacts {
    bool read = false;
    InputForm form = InputForm::empty;
    bool opened = false;  // read with a passphrase
    bool mac_present = false;
    long long mac_iterations = 0;
    bool encrypted_contents = false;
    InputError failure = InputError::none;
    std::vector<std::string> keys;         // "RSA 2048-bit key with its certificate", in order
    std::string first_key;                 // "RSA 2048-bit"
    bool only_refused_keys = false;        // keys opened, none of an algorithm Quorvane accepts
    bool deciding_key_read_as_ec = false;  // the deciding key is one 0.9.8 reads as EC (SM2, explicit)
    std::size_t certificates = 0;
    std::size_t own_certificates = 0;  // of the certificates, those of a key read
    std::string first_subject;         // of the first certificate
    std::string deciding_algorithm;    // the key of the deciding block, when it is not accepted
    std::string deciding_structure;    // that key, when its structure is not its label's: "a PKCS#1 RSA key under ..."
    std::string deciding_cipher;       // that key's cipher, when this OpenSSL cannot decrypt it
    std::string later_key;             // a later key the converter takes: it opens and has its certificate
    bool convertible = false;          // the converter takes a key of it, with its certificate
    bool without_password = false;     // PKCS#12 without a password, or with the empty one
    ForeignFinding foreign;            // what the file is, when it is a form people bring by mistake
    unsigned repairs = 0;              // the TextDamage the converter repairs in it
    // The other half, when the file holds a key without its certificate or
    // certificates without their key, and the file beside it that holds it.
    PartnerNeed partner_need = PartnerNeed::none;
    std::string partner;
};

// The form's stable name for programs; null when the file was not read.
const char* form_id(const InputFacts& facts);

// Reads `path` with the reader of every input form, with the passphrase
// when there is one (null: only recognised); `listing` names the block that
// decided the key read. The other half is looked for through `partners`
// (null: a look of its own).
InputFacts gather_input_facts(const char* path, PassphraseSource* passphrase, const Listing& listing,
                              PartnerIndex* partners);

// The finding's name in the JSON output.
const char* finding_name(Finding finding);

// Sets the report's reason and remedy, from the read that decided.
void explain_verdict(const ExplainOptions& options, const Listing& listing, const InputFacts& facts,
                     ExplainReport& report);

}  // namespace quorvane

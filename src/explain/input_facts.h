// What a file whose check failed is, beyond what the tool reads: the reader
// of every input form (input_reader.h) on it, the bytes where the
// application's reader reads it otherwise (reading_pitfalls.h), and the
// file beside it that holds its other half (partner_file.h). Only facts:
// names, counts and lines, never a key; the reasons say them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "explain_listing.h"
#include "input_reader.h"
#include "reading_pitfalls.h"

namespace quorvane {

// What the file lacks that the file beside it may hold.
enum class PartnerNeed { none, certificate, key };

// How the deciding key's structure differs from the one its label names.
enum class Mislabel {
    none,
    algorithm_structure_under_pkcs8,  // a PKCS#1 key labelled PRIVATE KEY, as Go writes an "untyped" key
    pkcs8_under_traditional,          // PKCS#8 under RSA PRIVATE KEY
};

// A key the reader opened.
struct KeyFact {
    std::string description;  // "RSA 2048-bit"
    bool own_certificate = false;
};

struct InputFacts {
    FileForm form = FileForm::empty;
    InputError failure = InputError::none;
    long long mac_iterations = 0;
    std::vector<KeyFact> keys;  // in order
    std::size_t certificates = 0;
    std::size_t own_certificates = 0;  // of the certificates, those of a key read
    std::string first_subject;         // of the first certificate
    std::string deciding_algorithm;    // the key of the deciding block, when it is not accepted
    std::string deciding_cipher;       // that key's cipher, when this OpenSSL cannot decrypt it
    std::string later_key;             // a later key the converter takes: it opens and has its certificate
    std::string deciding_label;        // the label of the deciding block, when its key is mislabelled
    int deciding_pkey_type = 0;        // and that key's type
    Mislabel deciding_mislabel = Mislabel::none;
    ForeignFinding foreign;  // what the file is, when it is a form people bring by mistake
    unsigned repairs = 0;    // the TextDamage the converter repairs in it
    ReadingPitfalls pitfalls;
    // The other half, when the file holds a key without its certificate or
    // certificates without their key, and the file beside it that holds it.
    PartnerNeed partner_need = PartnerNeed::none;
    std::string partner;
    bool read = false;
    bool passphrase_given = false;  // read with a passphrase, given or asked
    bool mac_present = false;
    bool encrypted_contents = false;
    bool only_refused_keys = false;        // keys opened, none of an algorithm Quorvane accepts
    bool deciding_key_read_as_ec = false;  // the deciding key is one 0.9.8 reads as EC (SM2, explicit)
    bool convertible = false;              // the converter takes a key of it, with its certificate
    bool without_password = false;         // PKCS#12 without a password, or with the empty one
};

// The form's stable name for programs; null when the file was not read.
const char* form_id(const InputFacts& facts);

// Gathers the facts of `path`: read with the passphrase when there is one
// (null: only recognised); `listing` names the block that decided the key
// read. The other half is looked for through `partners` (null: a look of
// its own). A folder is named as one from what the system says the path is,
// whichever way the reads failed on it.
InputFacts gather_input_facts(const char* path, PassphraseSource* passphrase, const Listing& listing,
                              PartnerIndex* partners);

}  // namespace quorvane

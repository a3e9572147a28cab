#include "input_facts.h"

#include <algorithm>

#include "partner_file.h"
#include "policy.h"

namespace quorvane {
namespace {

// How the structure of `key`, from the deciding block, differs from the one
// its label names.
Mislabel mislabel_of(const InputKey& key)
{
    const KeyLabel* label = find_key_label(key.label);
    if (label == nullptr)
        return Mislabel::none;
    if (label->form == KeyBlockForm::pkcs8 && key.algorithm_structure)
        return Mislabel::algorithm_structure_under_pkcs8;
    if (label->form == KeyBlockForm::traditional && !key.algorithm_structure)
        return Mislabel::pkcs8_under_traditional;
    return Mislabel::none;
}

// A key without any certificate of its own, or certificates without any
// key: the other half, and the file beside it that holds it. A file with a
// key block (`key_line`), or PKCS#12, may hold a key that did not open.
void find_other_half(const char* path, const InputContents& input, long key_line, PartnerIndex& partners,
                     InputFacts& facts)
{
    const bool any_own =
        std::any_of(input.keys.begin(), input.keys.end(), [](const InputKey& key) { return key.own_certificate >= 0; });
    if (!input.keys.empty() && !any_own) {
        const auto accepted = std::find_if(input.keys.begin(), input.keys.end(), [](const InputKey& key) {
            return accepted_algorithm(key.key.get()) != nullptr;
        });
        facts.partner_need = PartnerNeed::certificate;
        if (accepted != input.keys.end())
            facts.partner = find_partner(path, accepted->key.get(), PartnerHalf::certificate, partners);
    } else if (input.keys.empty() && input.keys_not_opened.empty() && !input.certificates.empty() && key_line == 0 &&
               input.form != FileForm::pkcs12 && input.form != FileForm::pkcs12_armoured) {
        facts.partner_need = PartnerNeed::key;
        facts.partner =
            find_partner(path, X509_get0_pubkey(input.certificates.front().get()), PartnerHalf::key, partners);
    }
}

}  // namespace

const char* form_id(const InputFacts& facts)
{
    if (!facts.read || facts.failure == InputError::cannot_read)
        return facts.foreign.form == FileForm::directory ? file_form_id(facts.foreign.form) : nullptr;
    return file_form_id(facts.foreign.form != FileForm::none ? facts.foreign.form : facts.form);
}

InputFacts gather_input_facts(const char* path, PassphraseSource* passphrase, const Listing& listing,
                              PartnerIndex* partners)
{
    const InputContents input = read_input_file(path, passphrase);
    InputFacts facts;
    facts.read = true;
    facts.form = input.form;
    facts.passphrase_given = passphrase != nullptr;
    facts.mac_present = input.mac_present;
    facts.mac_iterations = input.mac_iterations;
    facts.encrypted_contents = input.encrypted_contents;
    facts.failure = input.failure.cause;
    facts.certificates = input.certificates.size();
    if (!input.certificates.empty())
        facts.first_subject = certificate_subject(input.certificates.front().get());
    // The reader's key from the block that decided the key read, joined by
    // what that block is: its place among the file's blocks and its label.
    const auto from_deciding_block = [&](const InputKey& key) {
        return listing.key_line != 0 && key.block == listing.key_block && key.label == listing.key_label;
    };
    bool any_accepted = false;
    for (const InputKey& key : input.keys) {
        facts.own_certificates += key.own_certificate >= 0 ? 1 : 0;
        facts.keys.push_back({key_description(key.key.get()), key.own_certificate >= 0});
        const bool accepted = accepted_algorithm(key.key.get()) != nullptr;
        any_accepted = any_accepted || accepted;
        if (from_deciding_block(key) && !accepted) {
            facts.deciding_algorithm = EVP_PKEY_get0_type_name(key.key.get());
            facts.deciding_key_read_as_ec = sm2_with_explicit_parameters(key.key.get());
        }
        if (from_deciding_block(key) && accepted && mislabel_of(key) != Mislabel::none) {
            facts.deciding_mislabel = mislabel_of(key);
            facts.deciding_label = key.label;
            facts.deciding_pkey_type = EVP_PKEY_get_base_id(key.key.get());
        }
    }
    // A key OpenSSL cannot read, named by its algorithm (RSA-PSS with
    // parameters).
    for (const KeyNotOpened& key : input.keys_not_opened) {
        if (listing.key_line == 0 || key.block != listing.key_block || key.label != listing.key_label)
            continue;
        if (!key.failure.algorithm.empty())
            facts.deciding_algorithm = key.failure.algorithm;
        if (key.failure.cause == InputError::cipher_unavailable)
            facts.deciding_cipher = key.failure.cipher;
    }
    facts.only_refused_keys = !input.keys.empty() && !any_accepted;
    // The converter's own choice: named when it is not the block that decided.
    const InputKey* taken = key_to_convert(input);
    facts.convertible = taken != nullptr;
    if (taken != nullptr && !from_deciding_block(*taken))
        facts.later_key = taken->origin;
    facts.without_password = input.opened_without_password;
    facts.foreign = input.foreign;
    facts.repairs = input.repairs;
    facts.pitfalls = find_reading_pitfalls(path, checker_text_end);
    PartnerIndex own_look;
    find_other_half(path, input, listing.key_line, partners != nullptr ? *partners : own_look, facts);
    return facts;
}

}  // namespace quorvane

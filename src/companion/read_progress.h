// The input reader's read under way, below each form's reader (PEM text,
// DER, PKCS#12): what it has found so far, the derivation work it may still
// run, and how a key or a certificate is added or a key noted as not opened.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

#include "derivation_limits.h"
#include "input_contents.h"
#include "openssl_ptr.h"
#include "passphrase_input.h"

namespace quorvane {

// What the reads of one run share over all its inputs: the derivation work
// it may still run, and, where only the first usable key is wanted, the
// public keys of the certificates known, and whether a key that has one of
// them, of an accepted algorithm, has opened.
struct ReadBudget {
    std::unordered_set<std::string> certificate_keys;
    long long work_limit = read_work_limit;  // in iterations
    long long work_left = read_work_limit;
    bool first_usable_only = false;
    bool answer_known = false;
};

// The read under way of one file, into `input`, within `budget`; the rest
// is set by name.
struct Reading {
    Reading(InputContents& into, ReadBudget& shared) : input(into), budget(shared) {}

    InputContents& input;
    ReadBudget& budget;
    PassphraseSource* passphrase = nullptr;  // none when only describing
    const char* path = nullptr;              // the file read, named when the passphrase is asked
    // The PEM key block being read: its place among the file's blocks and
    // its label.
    std::size_t block = not_a_block;
    std::string block_label;
    bool certificates_only = false;  // keys are passed over unread
};

void add_certificate(Reading& reading, X509Ptr certificate);

// Decodes a certificate as the checker does and adds it; false when none
// decodes.
bool add_decoded_certificate(Reading& reading, const unsigned char* der, long length);

InputFailure failure_of(InputError cause);

// The whole passphrase, asked on the terminal, naming the file, the first
// time a part needs it; false when there is none to give.
bool passphrase_for_part(Reading& reading);

// False, with the failure set, when `found` is over its limit or not a
// count at all.
bool within_iteration_limit(const Iterations& found, InputFailure& failure);

// Takes a derivation's work from what the read has left, before it runs.
// False, with the failure set, when it is over its own limit or over what
// is left.
bool spend(Reading& reading, const Iterations& asked, InputFailure& failure);

// A PKCS#8 key's own key, in the converter's library context.
PkeyPtr pkcs8_key(const PKCS8_PRIV_KEY_INFO* info);

// A key that opened (`cut`: only with the tool's cut of the passphrase).
void add_key(Reading& reading, PkeyPtr key, std::string origin, bool cut = false);

void key_not_opened(Reading& reading, std::string origin, InputFailure failure);

// Whether a protected key is to be tried: the read has a passphrase
// source (without one the file is only described), and no earlier key has
// opened with its certificate where only the first is used; the key is then
// noted as not tried.
bool worth_trying(Reading& reading, const std::string& origin);

// The same for a key whose derivation asks `asked`, first held to its
// limit: a key over it is noted with why.
bool worth_deriving(Reading& reading, const std::string& origin, const Iterations& asked);

// Why a key that needed the passphrase did not open.
InputError passphrase_failure(const PassphraseSource& source);

}  // namespace quorvane

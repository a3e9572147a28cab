// The input reader's read under way, shared by its files (input_reader.cpp,
// input_pkcs12.cpp): what it has found so far, the derivation work it may
// still run, and how a key is added or noted as not opened.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

#include "derivation_limits.h"
#include "input_reader.h"
#include "openssl_ptr.h"

namespace quorvane {

// What the reads of one run share over all its inputs: the derivation work
// it may still run, and, where only the first usable key is wanted, the
// public keys of the certificates known, and whether a key that has one of
// them, of an accepted algorithm, has opened.
struct ReadBudget {
    long long work_limit = read_work_limit;  // in iterations
    long long work_left = read_work_limit;
    bool first_usable_only = false;
    std::unordered_set<std::string> certificate_keys;
    bool answer_known = false;
};

// The read under way of one file: the passphrase source, or none when only
// describing.
struct Reading {
    PassphraseSource* passphrase = nullptr;
    InputContents& input;
    const char* path = nullptr;  // the file read, named when the passphrase is asked
    ReadBudget& budget;
    bool certificates_only = false;  // keys are passed over unread
    // The PEM key block being read: its place among the file's blocks and
    // its label.
    std::size_t block = not_a_block;
    std::string block_label;
};

void add_certificate(Reading& reading, X509Ptr certificate);

InputFailure failure_of(InputError cause);

// The whole passphrase, asked on the terminal the first time a part needs
// it; false when there is none to give.
bool obtain_passphrase(Reading& reading);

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

// A PKCS#12 container, binary or armoured: its keys and certificates.
void read_pkcs12(Reading& reading, PKCS12* container);

}  // namespace quorvane

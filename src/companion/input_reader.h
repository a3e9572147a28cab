// Every form a user brings a key and its certificates in, read in one
// place: PEM text in any form (traditional keys, PKCS#8 plain and encrypted,
// several keys, chains, TRUSTED CERTIFICATE, an armoured PKCS#12), a DER key
// or certificate, and PKCS#12 with or without a MAC. The file is read whole
// through the tool's own wiped buffer, up to input_limit, into memory that
// OpenSSL wipes; every derivation is held to its limits (derivation_limits.h)
// before any passphrase is tried. The PEM text is read here, DER in
// input_der.cpp, PKCS#12 in input_pkcs12.cpp, all through the read under way
// of read_progress.h; several inputs are merged into one in input_merge.cpp.
//
// Without a passphrase source the file is only recognised and described:
// its form, a PKCS#12 file's MAC and iteration counts, and what it holds
// unencrypted. With one, every key that opens is read, with the
// certificates; a key that does not open is noted with why, and the reading
// goes on to the next.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "derivation_limits.h"
#include "foreign_form.h"
#include "input_contents.h"
#include "passphrase_input.h"

namespace quorvane {

// Reads `path`, every key it holds. Without `passphrase`, only recognises
// and describes it: nothing protected is opened. With it, the passphrase is
// asked on the terminal, naming the file, the first time a protected part
// needs it. Runs in the converter's library context.
InputContents read_input_file(const char* path, PassphraseSource* passphrase);

// One of the inputs read together: what it is, what was repaired, whether
// it gave a key or a certificate, and what ended its read.
struct InputPart {
    const char* path;
    ForeignFinding foreign;
    unsigned repairs;
    bool held_anything;
    InputFailure failure;
};

// Reads the files `paths` as one input, for the converter: their keys in
// order, each named with its file when there are several, and their
// certificates, each once, in order. The read of the first file that fails
// ends it. Only the first usable key is wanted: once a key of an accepted
// algorithm whose certificate any of the files holds has opened, the
// protected keys after it, in that file and the later ones, are not tried
// (noted as not_tried). The files' derivations together run at most
// `work_limit` iterations.
struct InputsRead {
    InputContents input;                     // the files as one
    std::vector<InputPart> parts;            // each file, in order, up to the one whose read ended the whole
    std::optional<std::size_t> failed_part;  // the part whose own read failed, when one did
    bool several = false;                    // more than one file was read
};
InputsRead read_input_files(const std::vector<const char*>& paths, PassphraseSource& passphrase,
                            long long work_limit = read_work_limit);

// Describes the open file `descriptor` as read_input_file describes a path
// without a passphrase, and closes it.
InputContents read_input_descriptor(int descriptor);

}  // namespace quorvane

// The explainer's report on one file: what the tool would conclude, and
// why. The verdict and the lines come from the tool's own check
// (check_credentials, failure_lines); around them the explainer lists the
// file's blocks with the tool's scanner (explain_listing), and adds a reason
// and a remedy (explain_reasons) and warnings (explain_warnings) that never
// change the verdict. explain_file (explain_file.h) makes it; the outputs
// write it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "credentials.h"
#include "passphrase_input.h"

namespace quorvane {

// Which read a block suits, or decided.
enum class BlockRole { none, key, certificate };

struct ListedBlock {
    long line = 0;  // of its "-----BEGIN " line
    std::string label;
    BlockRole suits = BlockRole::none;
    bool encrypted = false;        // it has headers, read as the checker's grammar reads them
    bool headers_accepted = true;  // they are the two encryption lines, in order
    std::string cipher;            // the cipher DEK-Info names, when the grammar got that far
    bool cipher_accepted = false;
    bool malformed = false;  // the block that ends the reading
    BlockRole decides = BlockRole::none;
};

// Where the listing of the blocks stopped. A stream (a pipe, a terminal, a
// socket) is read once, by the check: only the blocks its reads stopped at
// are listed.
enum class ListingEnd { input_ended, malformed_block, cannot_open, out_of_memory, stream };

// Where the passphrase of a check came from.
enum class PassphraseUse { given, asked, not_given };

// Where the application's reader reads the file otherwise than others do.
enum class ReadingDifference { none, byte_order_mark, glued_begin_line, long_base64_line, ctrl_z };

struct ExplainReport {
    std::string file;
    bool stream = false;  // not a regular file: it cannot be read again
    bool accepted = false;
    std::vector<std::string> lines;  // what the tool writes after its banner
    ReadReport key;
    ReadReport certificate;
    bool certificate_read = false;
    std::vector<ListedBlock> blocks;
    std::size_t blocks_not_listed = 0;  // past the listing's limit
    ListingEnd listing_end = ListingEnd::input_ended;
    PassphraseUse passphrase = PassphraseUse::not_given;
    bool passphrase_needed = false;  // an encrypted key decides, with a cipher the tool accepts
    const char* form = nullptr;      // what the file is, for programs ("pem", "pkcs12", "openssh_private_key");
                                     // null when it is not known (a stream, a file that cannot be read)
    std::string reason;              // the reason, remedy and warnings hold file names as given, and
    std::string remedy;              // shell words exactly: the text rendering escapes them
    std::vector<std::string> warnings;
    ReadingDifference reading_difference = ReadingDifference::none;
};

struct PartnerIndex;

struct ExplainOptions {
    // The passphrase for every file: from a passphrase file, or asked on the
    // terminal for the first file whose key needs it. None: nothing is opened.
    PassphraseSource* passphrase = nullptr;
    // The folders the run has looked in for a file's other half, each read
    // once for all its files. None: each look reads its folder anew.
    PartnerIndex* partners = nullptr;
};

}  // namespace quorvane

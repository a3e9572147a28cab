// The listing of a credential file's blocks, as the tool's scanner frames
// them, and what it learns beyond the blocks themselves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "explain_report.h"

namespace quorvane {

struct Listing {
    long key_line = 0;                  // the first key block, which decides the key read
    std::size_t key_block = 0;          // its place among the file's blocks, from 0
    std::string key_label;              // and its label
    bool key_needs_passphrase = false;  // it is traditional and encrypted with an accepted cipher
    std::vector<long> later_key_lines;  // the first few key blocks after it
    std::size_t later_keys = 0;
    long trusted_line = 0;  // the first TRUSTED CERTIFICATE block
};

// Lists the blocks of the regular file `path` into the report, up to the
// end of the input or the malformed block that ends the reading.
Listing list_blocks(const char* path, ExplainReport& report);

// For a stream, which the check has read and which cannot be read again:
// lists the blocks the check's reads stopped at, from their reports, each
// marked with the read it decided.
void list_checked_blocks(ExplainReport& report);

// Marks the listed blocks of a regular file that decided the reads.
void mark_deciding_blocks(ExplainReport& report);

}  // namespace quorvane

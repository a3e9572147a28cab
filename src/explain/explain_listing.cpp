#include "explain_listing.h"

#include <algorithm>
#include <utility>

#include "credential_file.h"
#include "pem_encryption.h"
#include "pem_scanner.h"
#include "policy.h"

namespace quorvane {
namespace {

// Blocks listed in full per file; past it only the first key and the first
// certificate block are kept, and the others counted, so that a file of
// millions of blocks is explained in bounded memory.
constexpr std::size_t listed_block_limit = 1000;
// Later key blocks named in the warning; the others are counted.
constexpr std::size_t named_later_keys = 5;

// A block as listed, from its line, label and the cipher it names.
ListedBlock describe(long line, const std::string& label, bool encrypted, const std::string& cipher)
{
    ListedBlock listed;
    listed.line = line;
    listed.label = label;
    if (find_key_label(label) != nullptr)
        listed.suits = BlockRole::key;
    else if (is_certificate_label(label))
        listed.suits = BlockRole::certificate;
    listed.encrypted = encrypted;
    listed.cipher = cipher;
    listed.cipher_accepted = encrypted && find_pem_cipher(cipher) != nullptr;
    return listed;
}

// A block as the checker's grammar reads its headers: a block whose headers
// it refuses is listed so, never with the cipher it may name.
ListedBlock describe(const PemBlock& block)
{
    const CheckedHeaders headers = check_pem_headers(block.header);
    ListedBlock listed = describe(block.line, block.label, headers.verdict != PemHeaders::none, headers.cipher_name);
    listed.headers_accepted = headers.verdict != PemHeaders::not_accepted;
    listed.cipher_accepted = headers.verdict == PemHeaders::accepted;
    return listed;
}

}  // namespace

// Every block of the file, in order: a filter that takes nothing makes the
// tool's scanner pass over, and show, each block.
Listing list_blocks(const char* path, ExplainReport& report)
{
    Listing listing;
    auto file = make_credential_file();
    if (!open_credential_file(path, *file)) {
        report.listing_end = ListingEnd::cannot_open;
        return listing;
    }
    bool certificate_seen = false;
    std::size_t blocks = 0;
    const auto list = [&](const PemBlock& block) {
        ListedBlock listed = describe(block);
        bool first_of_its_kind = false;
        if (listed.suits == BlockRole::key && listing.key_line == 0) {
            first_of_its_kind = true;
            listing.key_line = listed.line;
            listing.key_block = blocks;
            listing.key_label = listed.label;
            listing.key_needs_passphrase =
                find_key_label(listed.label)->form == KeyBlockForm::traditional && listed.cipher_accepted;
        } else if (listed.suits == BlockRole::key) {
            if (listing.later_key_lines.size() < named_later_keys)
                listing.later_key_lines.push_back(listed.line);
            ++listing.later_keys;
        } else if (listed.suits == BlockRole::certificate && !certificate_seen) {
            first_of_its_kind = certificate_seen = true;
        } else if (listing.trusted_line == 0 && listed.label == trusted_certificate_label) {
            listing.trusted_line = listed.line;
        }
        ++blocks;
        if (report.blocks.size() < listed_block_limit || first_of_its_kind)
            report.blocks.push_back(std::move(listed));
        else
            ++report.blocks_not_listed;
    };
    PemBlock last;
    const ScanEnd end = read_first_suitable_block(
        *file, [](const std::string& /*label*/) { return false; }, last, list);
    file.reset();
    switch (end) {
    case ScanEnd::refused_block:
        report.listing_end = ListingEnd::malformed_block;
        report.blocks.push_back(describe(last));
        report.blocks.back().malformed = true;
        break;
    case ScanEnd::out_of_memory:
        report.listing_end = ListingEnd::out_of_memory;
        break;
    case ScanEnd::block_read:
    case ScanEnd::input_ended:
    case ScanEnd::header_too_long:
        report.listing_end = ListingEnd::input_ended;
        break;
    }
    return listing;
}

void list_checked_blocks(ExplainReport& report)
{
    report.listing_end = ListingEnd::stream;
    const auto list = [&](const ReadReport& read, BlockRole decides) {
        if (read.block_line == 0)
            return;
        report.blocks.push_back(describe(read.block_line, read.label, !read.cipher.empty(), read.cipher));
        report.blocks.back().malformed = read.finding == Finding::refused_block;
        report.blocks.back().decides = decides;
    };
    list(report.key, BlockRole::key);
    if (report.certificate_read)
        list(report.certificate, BlockRole::certificate);
}

void mark_deciding_blocks(ExplainReport& report)
{
    for (ListedBlock& block : report.blocks) {
        if (report.key.block_line != 0 && block.line == report.key.block_line)
            block.decides = BlockRole::key;
        else if (report.certificate_read && report.certificate.block_line != 0 &&
                 block.line == report.certificate.block_line)
            block.decides = BlockRole::certificate;
    }
}

}  // namespace quorvane

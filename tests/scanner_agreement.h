// Holds the block scanner to OpenSSL's own PEM reader on the same bytes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "pem_scanner.h"

namespace quorvane::test {

struct ReaderBlock {
    std::string label;
    std::string header;
    std::string data;
};

inline FilePtr stream_of(const std::string& bytes)
{
    FilePtr file(std::tmpfile());
    if (file) {
        std::fwrite(bytes.data(), 1, bytes.size(), file.get());
        std::rewind(file.get());
    }
    return file;
}

// The blocks OpenSSL's reader returns one after another, and how many
// "-----BEGIN " lines it took up: one more than the blocks when it stopped
// on a block it refused rather than at the end of the input.
inline std::vector<ReaderBlock> reader_blocks(FILE* file, int& begin_lines)
{
    std::vector<ReaderBlock> blocks;
    BioPtr bio(BIO_new_fp(file, BIO_NOCLOSE));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
            break;
        blocks.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    begin_lines = static_cast<int>(blocks.size()) + (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE);
    ERR_clear_error();
    return blocks;
}

// Runs the scanner over the whole of `file`, from its start.
inline ScanEnd scan_from_start(FILE* file, const LabelFilter& suits, PemBlock& block)
{
    auto credential_file = make_credential_file();
    adopt_descriptor(dup(fileno(file)), *credential_file);
    if (lseek(credential_file->descriptor, 0, SEEK_SET) != 0)
        return ScanEnd::input_ended;
    return read_first_suitable_block(*credential_file, suits, block);
}

// Returns what differs between the scanner and the reader on `bytes`, or an
// empty text. A valid block is added after the bytes, so that a refused block
// the scanner wrongly passed over shows as one block too many.
inline std::string scanner_disagreement(const std::string& input)
{
    const std::string bytes = input + "\n-----BEGIN SENTINEL-----\nAAAA\n-----END SENTINEL-----\n";
    FilePtr file = stream_of(bytes);
    if (!file)
        return "no temporary file";
    int reader_begin_lines = 0;
    const std::vector<ReaderBlock> expected = reader_blocks(file.get(), reader_begin_lines);

    for (std::size_t taken = 0; taken < expected.size(); ++taken) {
        std::size_t offered = 0;
        PemBlock block;
        const std::string where = "block " + std::to_string(taken) + ": ";
        if (scan_from_start(
                file.get(), [&](const std::string&) { return offered++ == taken; }, block) != ScanEnd::block_read)
            return where + "the scanner stopped before it";
        const std::string data(block.data->data, static_cast<std::size_t>(block.length));
        if (block.label != expected[taken].label || block.header != expected[taken].header ||
            data != expected[taken].data)
            return where + "label, header or data differ";
    }

    // The block the reader refused, when it stopped on one, is refused by the
    // scanner too when that block is the one to take.
    if (static_cast<std::size_t>(reader_begin_lines) > expected.size()) {
        std::size_t offered = 0;
        PemBlock block;
        if (scan_from_start(
                file.get(), [&](const std::string&) { return offered++ == expected.size(); }, block) ==
            ScanEnd::block_read)
            return "block " + std::to_string(expected.size()) + ": the scanner took the block the reader refused";
    }

    // Passing over every block, the scanner must stop where the reader stopped.
    std::size_t offered = 0;
    PemBlock block;
    if (scan_from_start(
            file.get(), [&](const std::string&) { return ++offered, false; }, block) == ScanEnd::block_read)
        return "the scanner took a block it was told to pass over";
    if (offered != static_cast<std::size_t>(reader_begin_lines))
        return "passing over every block, the scanner took up " + std::to_string(offered) +
               " begin lines, the reader " + std::to_string(reader_begin_lines);
    return {};
}

}  // namespace quorvane::test

// The partner of a file that holds a key without its certificate, or
// certificates without their key: the file beside it, in the same folder,
// that holds the other half. The look is bounded, since the folder may be
// anyone's: regular files, or symbolic links to regular files (an ACME
// client's live/ folder links into its archive/), a few hundred at most,
// each at most 1 MiB and a few MiB in all; no subfolders, nothing that is
// not a regular file once opened.
//
// Each file is read once a run, whatever number of files of its folder are
// explained, and only looked at: the public keys of its certificates and of
// its unencrypted keys, from PEM blocks whose label suits and that carry no
// encryption header, or from DER. Nothing protected is derived or tried.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace quorvane {

// The most names of a folder read, and files looked at.
inline constexpr std::size_t partner_names_limit = 512;
inline constexpr std::size_t partner_files_limit = 256;
// The largest file read: a key with a long chain takes a few KiB.
inline constexpr std::size_t partner_size_limit = std::size_t{1} << 20;
// The most bytes read, and blocks decoded, in one folder: the smallest
// files first, since a partner is a few KiB.
inline constexpr std::size_t partner_bytes_limit = std::size_t{2} << 20;
inline constexpr std::size_t partner_blocks_limit = 1024;

// What the partner holds that the file lacks.
enum class PartnerHalf { certificate, key };

// One file of a folder, as its look found it.
struct PartnerCandidate {
    std::string name;  // as the folder lists it: a link by its own name
    // The public keys of its certificates, and of its unencrypted keys, as
    // the look compares them: the algorithm and the number that is the key's
    // public part, so that a compressed EC point and an uncompressed one agree.
    std::vector<std::string> certificate_keys;
    std::vector<std::string> keys;
};

struct PartnerFolder {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::vector<PartnerCandidate> candidates;  // in the order of their names
};

// The folders a run has looked in, each read once.
struct PartnerIndex {
    std::vector<PartnerFolder> folders;
};

// The path of the file in `path`'s folder that holds the certificate of
// `key` (for `wanted` certificate) or a key, unencrypted, whose public key
// is `key` (for `wanted` key), as `path` names its folder; of several, for
// a certificate the one with the most certificates, for a key the one with
// the fewest. Empty when none is found. The folder is read into `index`
// the first time a run looks in it.
std::string find_partner(const char* path, const EVP_PKEY* key, PartnerHalf wanted, PartnerIndex& index);

// The new file a key file and its partner are converted into, beside the
// key file: "privkey+fullchain.pem" for privkey.pem and fullchain.pem.
std::string combined_name(const std::string& key_file, const std::string& certificate_file);

}  // namespace quorvane

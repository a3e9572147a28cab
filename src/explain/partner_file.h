// The partner of a file that holds a key without its certificate, or
// certificates without their key: the file beside it, in the same folder,
// that holds the other half. The look is bounded, since the folder may be
// anyone's: regular files only, a few hundred at most, each at most 1 MiB,
// no subfolders, and nothing outside the folder (each file is opened
// relative to the folder, without following a symbolic link).
#pragma once

#include <cstddef>
#include <string>

#include <openssl/evp.h>

namespace quorvane {

// The most names of the folder read, and files opened.
inline constexpr std::size_t partner_names_limit = 512;
inline constexpr std::size_t partner_files_limit = 256;
// The largest file opened: a key with a long chain takes a few KiB.
inline constexpr std::size_t partner_size_limit = std::size_t{1} << 20;

// What the partner holds that the file lacks.
enum class PartnerHalf { certificate, key };

// The path of the file in `path`'s folder that holds the certificate of
// `key` (for `wanted` certificate) or a key, unencrypted, whose public key
// is `key` (for `wanted` key), as `path` names its folder; of several, the
// one with the most certificates. Empty when none is found.
std::string find_partner(const char* path, const EVP_PKEY* key, PartnerHalf wanted);

// The new file a key file and its partner are converted into, beside the
// key file: "privkey+fullchain.pem" for privkey.pem and fullchain.pem.
std::string combined_name(const std::string& key_file, const std::string& certificate_file);

}  // namespace quorvane

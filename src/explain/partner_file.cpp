#include "partner_file.h"

#include <algorithm>
#include <utility>

#include <openssl/pem.h>
#include <openssl/x509.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "certificate_index.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "policy.h"
#include "text_format.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// The path up to and with its last slash: "" for a name alone.
std::string folder_prefix(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#ifndef _WIN32
// What the look takes from a file's bytes, and how much of the folder's
// budget of blocks is left.
struct Look {
    PartnerCandidate& candidate;
    std::size_t& blocks_left;
};

void take_certificate(Look& look, X509Ptr certificate)
{
    if (!certificate)
        return;
    std::string identity = public_key_identity(X509_get0_pubkey(certificate.get()));
    if (!identity.empty())
        look.candidate.certificate_keys.push_back(std::move(identity));
}

// An unencrypted key in DER, traditional or PKCS#8: only its public part
// is kept.
void take_key(Look& look, const unsigned char* der, long length)
{
    const PkeyPtr key(d2i_AutoPrivateKey_ex(nullptr, &der, length, conversion_context(), nullptr));
    std::string identity = public_key_identity(key.get());
    if (!identity.empty())
        look.candidate.keys.push_back(std::move(identity));
}

// A block by its label: a certificate, or a key without encryption headers.
void take_block(Look& look, const char* label, const char* header, const unsigned char* data, long length)
{
    const unsigned char* cursor = data;
    const KeyLabel* key_label = find_key_label(label);
    if (is_certificate_label(label))
        take_certificate(look, X509Ptr(d2i_X509(nullptr, &cursor, length)));
    else if (std::string_view(label) == trusted_certificate_label)
        take_certificate(look, X509Ptr(d2i_X509_AUX(nullptr, &cursor, length)));
    else if (key_label != nullptr && key_label->form != KeyBlockForm::pkcs8_encrypted && *header == '\0')
        take_key(look, data, length);
}

// The blocks of PEM text, as OpenSSL's reader frames them, up to the first
// it cannot read; else the file as one DER certificate or key.
void look_at(const WipedBytes& contents, Look& look)
{
    const ErrorQueueClearedOnExit clear_errors;
    const DefaultContext conversion(conversion_context());
    const BioPtr text(BIO_new_mem_buf(contents.bytes.data(), static_cast<int>(contents.bytes.size())));
    if (!text)
        return;
    bool any_block = false;
    while (look.blocks_left > 0) {
        char* label = nullptr;
        char* header = nullptr;
        OpensslBytes data;
        const int read = PEM_read_bio(text.get(), &label, &header, &data.data, &data.length);
        const OpensslTextPtr owned_label(label);
        const OpensslTextPtr owned_header(header);
        if (read != 1)
            break;
        any_block = true;
        --look.blocks_left;
        take_block(look, label, header, data.data, data.length);
    }
    if (any_block || look.blocks_left == 0 || contents.bytes.empty())
        return;
    --look.blocks_left;
    const unsigned char* cursor = contents.bytes.data();
    const auto length = static_cast<long>(contents.bytes.size());
    X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
    if (certificate)
        take_certificate(look, std::move(certificate));
    else
        take_key(look, contents.bytes.data(), length);
}

// Reads the open regular file whole, as large as it was measured: false
// when it holds more (it grew since) or cannot be read. It never reads
// more than one byte past that size, whatever is appended meanwhile.
bool read_measured(int descriptor, std::size_t size, WipedBytes& contents)
{
    contents.bytes.resize(size + 1);
    std::size_t got = 0;
    while (got < contents.bytes.size()) {
        const ssize_t count = read(descriptor, contents.bytes.data() + got, contents.bytes.size() - got);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    contents.bytes.resize(got);
    return got <= size;
}

// A name of the folder whose target is a regular file within the size
// limit, as stat found it.
struct Sized {
    std::string name;
    std::size_t size;
};

using DirectoryPtr = std::unique_ptr<DIR, Releaser<closedir>>;

// The names of the folder that may be files (regular files, links, and
// entries of an unknown type), in order, up to the limit.
std::vector<std::string> listed_names(int folder)
{
    std::vector<std::string> names;
    // The listing reads through a descriptor of its own; the files are
    // opened relative to the first.
    const int listing_descriptor = dup(folder);
    DirectoryPtr listing(listing_descriptor >= 0 ? fdopendir(listing_descriptor) : nullptr);
    if (!listing) {
        if (listing_descriptor >= 0)
            close(listing_descriptor);
        return names;
    }
    for (dirent* entry = readdir(listing.get()); entry != nullptr && names.size() < partner_names_limit;
         entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        const bool maybe_file = entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        if (maybe_file && name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The files of the folder the look reads: the first names, in order, that
// are regular files (a link by what it points at) within the size limit,
// then the smallest first. stat neither opens nor blocks; a dangling link,
// a loop or a link to a folder fails or is not a regular file.
std::vector<Sized> files_to_read(int folder)
{
    std::vector<Sized> files;
    for (const std::string& name : listed_names(folder)) {
        if (files.size() == partner_files_limit)
            break;
        struct stat status {};
        if (fstatat(folder, name.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
            static_cast<unsigned long long>(status.st_size) <= partner_size_limit)
            files.push_back({name, static_cast<std::size_t>(status.st_size)});
    }
    std::stable_sort(files.begin(), files.end(), [](const Sized& a, const Sized& b) { return a.size < b.size; });
    return files;
}

// Opens a file of the folder without blocking on a FIFO put in its place
// and without taking a terminal; -1 unless what was opened is a regular file.
int open_file(int folder, const char* name)
{
    const int descriptor = openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return -1;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

PartnerFolder read_folder(int folder, const struct stat& status)
{
    PartnerFolder read;
    read.device = static_cast<unsigned long long>(status.st_dev);
    read.inode = static_cast<unsigned long long>(status.st_ino);
    std::size_t bytes_left = partner_bytes_limit;
    std::size_t blocks_left = partner_blocks_limit;
    for (const Sized& file : files_to_read(folder)) {
        if (file.size > bytes_left || blocks_left == 0)
            break;
        const int descriptor = open_file(folder, file.name.c_str());
        if (descriptor < 0)
            continue;
        WipedBytes contents;
        const bool whole = read_measured(descriptor, file.size, contents);
        close(descriptor);
        bytes_left -= std::min(bytes_left, contents.bytes.size());
        if (!whole)
            continue;
        PartnerCandidate candidate;
        candidate.name = file.name;
        Look look{candidate, blocks_left};
        look_at(contents, look);
        if (!candidate.certificate_keys.empty() || !candidate.keys.empty())
            read.candidates.push_back(std::move(candidate));
    }
    std::sort(read.candidates.begin(), read.candidates.end(),
              [](const PartnerCandidate& a, const PartnerCandidate& b) { return a.name < b.name; });
    return read;
}

// The folder's look, from the run's index, or read now.
const PartnerFolder* folder_in(PartnerIndex& index, int folder)
{
    struct stat status {};
    if (fstat(folder, &status) != 0)
        return nullptr;
    for (const PartnerFolder& known : index.folders)
        if (known.device == static_cast<unsigned long long>(status.st_dev) &&
            known.inode == static_cast<unsigned long long>(status.st_ino))
            return &known;
    index.folders.push_back(read_folder(folder, status));
    return &index.folders.back();
}
#endif

}  // namespace

std::string find_partner(const char* path, const EVP_PKEY* key, PartnerHalf wanted, PartnerIndex& index)
{
#ifdef _WIN32
    static_cast<void>(path);
    static_cast<void>(key);
    static_cast<void>(wanted);
    static_cast<void>(index);
    return {};
#else
    const std::string folder = folder_prefix(path);
    const std::string own_name = name_of(path);
    const std::string identity = public_key_identity(key);
    if (identity.empty())
        return {};
    const int folder_descriptor =
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (folder_descriptor < 0)
        return {};
    const PartnerFolder* found = folder_in(index, folder_descriptor);
    close(folder_descriptor);
    if (found == nullptr)
        return {};
    std::string partner;
    long best = 0;
    for (const PartnerCandidate& candidate : found->candidates) {
        const std::vector<std::string>& held =
            wanted == PartnerHalf::certificate ? candidate.certificate_keys : candidate.keys;
        if (candidate.name == own_name || std::find(held.begin(), held.end(), identity) == held.end())
            continue;
        // For a certificate, more of its chain is better; for a key, alone.
        const auto certificates = static_cast<long>(candidate.certificate_keys.size());
        const long worth = wanted == PartnerHalf::certificate ? certificates : -certificates;
        if (partner.empty() || worth > best) {
            best = worth;
            partner = folder + candidate.name;
        }
    }
    return partner;
#endif
}

std::string combined_name(const std::string& key_file, const std::string& certificate_file)
{
    return folder_prefix(key_file) + without_extension(name_of(key_file)) + "+" +
           without_extension(name_of(certificate_file)) + ".pem";
}

}  // namespace quorvane

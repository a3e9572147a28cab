#include "partner_file.h"

#include <algorithm>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "input_reader.h"
#include "text_format.h"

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
// How good a partner the file is: -1 when it does not hold the wanted half;
// else better undamaged than repaired, and for a certificate, better with
// more of its chain; for a key, better alone.
long partner_worth(const InputContents& input, const EVP_PKEY* key, PartnerHalf wanted)
{
    constexpr long undamaged = 1L << 20;
    const auto same = [&](const EVP_PKEY* other) { return other != nullptr && EVP_PKEY_eq(other, key) == 1; };
    bool holds = false;
    if (wanted == PartnerHalf::certificate)
        holds = std::any_of(input.certificates.begin(), input.certificates.end(),
                            [&](const X509Ptr& certificate) { return same(X509_get0_pubkey(certificate.get())); });
    else
        holds = std::any_of(input.keys.begin(), input.keys.end(),
                            [&](const InputKey& entry) { return same(entry.key.get()); });
    if (!holds)
        return -1;
    const auto certificates = static_cast<long>(input.certificates.size());
    const long chain = wanted == PartnerHalf::certificate ? certificates : -certificates;
    return (input.repairs == 0 && input.foreign.form == ForeignForm::none ? undamaged : 0) + chain;
}

using DirectoryPtr = std::unique_ptr<DIR, Releaser<closedir>>;

// The regular file `name` of the folder, opened without following a link
// and without blocking on a FIFO; -1 for anything else or anything larger
// than the limit.
int open_candidate(int folder, const char* name)
{
    const int descriptor = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return -1;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<unsigned long long>(status.st_size) > partner_size_limit) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}
#endif

}  // namespace

std::string find_partner(const char* path, const EVP_PKEY* key, PartnerHalf wanted)
{
#ifdef _WIN32
    static_cast<void>(path);
    static_cast<void>(key);
    static_cast<void>(wanted);
    return {};
#else
    const std::string folder = folder_prefix(path);
    const std::string own_name = name_of(path);
    const int folder_descriptor =
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (folder_descriptor < 0)
        return {};
    // The listing reads through a descriptor of its own; the files are
    // opened relative to the first.
    const int listing_descriptor = dup(folder_descriptor);
    DirectoryPtr listing(listing_descriptor >= 0 ? fdopendir(listing_descriptor) : nullptr);
    if (!listing && listing_descriptor >= 0)
        close(listing_descriptor);
    std::vector<std::string> names;
    for (dirent* entry = listing ? readdir(listing.get()) : nullptr;
         entry != nullptr && names.size() < partner_names_limit; entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        const bool maybe_file = entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN;
        if (maybe_file && name != "." && name != ".." && name != own_name)
            names.push_back(name);
    }
    listing.reset();
    std::sort(names.begin(), names.end());
    std::string partner;
    long best = -1;
    std::size_t opened = 0;
    for (const std::string& name : names) {
        if (opened == partner_files_limit)
            break;
        const int descriptor = open_candidate(folder_descriptor, name.c_str());
        if (descriptor < 0)
            continue;
        ++opened;
        const long worth = partner_worth(read_input_descriptor(descriptor), key, wanted);
        if (worth > best) {
            best = worth;
            partner = folder + name;
        }
    }
    close(folder_descriptor);
    return partner;
#endif
}

std::string combined_name(const std::string& key_file, const std::string& certificate_file)
{
    return folder_prefix(key_file) + without_extension(name_of(key_file)) + "+" +
           without_extension(name_of(certificate_file)) + ".pem";
}

}  // namespace quorvane

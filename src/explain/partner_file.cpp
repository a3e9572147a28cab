#include "partner_file.h"

#include <algorithm>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "openssl_library.h"
#include "openssl_ptr.h"
#include "path_parts.h"
#include "policy.h"
#include "text_format.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

#ifndef _WIN32
// A public key as the look compares it: its algorithm and the number that
// is its public part (an RSA modulus, a DSA public value, an EC point's x
// coordinate, which a compressed point and an uncompressed one share), the
// same whether it was taken from an EVP_PKEY or read from DER without
// decoding the key, which through OpenSSL's decoders costs a few million
// instructions a key.
std::string identity(const char* algorithm, const unsigned char* number, std::size_t length)
{
    while (length > 0 && *number == 0) {
        ++number;
        --length;
    }
    return length == 0 ? std::string() : algorithm + std::string(reinterpret_cast<const char*>(number), length);
}

constexpr char rsa_identity[] = "RSA:";
constexpr char dsa_identity[] = "DSA:";
constexpr char ec_identity[] = "EC:";

// An EC point's x coordinate, from its encoding (compressed, uncompressed
// or hybrid).
std::string point_identity(const unsigned char* point, std::size_t length)
{
    if (length < 2)
        return {};
    const bool compressed = point[0] == 0x02 || point[0] == 0x03;
    const bool full = point[0] == 0x04 || point[0] == 0x06 || point[0] == 0x07;
    if (compressed)
        return identity(ec_identity, point + 1, length - 1);
    return full && length % 2 == 1 ? identity(ec_identity, point + 1, (length - 1) / 2) : std::string();
}

std::string bignum_identity(const EVP_PKEY* key, const char* name, const char* algorithm)
{
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    const BignumPtr owned(number);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    return identity(algorithm, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string identity_of(const EVP_PKEY* key)
{
    if (key == nullptr)
        return {};
    if (EVP_PKEY_is_a(key, "RSA"))
        return bignum_identity(key, OSSL_PKEY_PARAM_RSA_N, rsa_identity);
    if (EVP_PKEY_is_a(key, "DSA"))
        return bignum_identity(key, OSSL_PKEY_PARAM_PUB_KEY, dsa_identity);
    if (!EVP_PKEY_is_a(key, "EC"))
        return {};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1)
        return {};
    std::string point(length, '\0');
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()), point.size(), &length) != 1)
        return {};
    return point_identity(reinterpret_cast<const unsigned char*>(point.data()), length);
}

// DER read element by element, without decoding what they stand for.
struct Der {
    const unsigned char* at;
    const unsigned char* end;
};

struct Element {
    int tag = 0;
    int tag_class = 0;
    Der content{nullptr, nullptr};
};

bool next(Der& der, Element& element)
{
    if (der.at >= der.end)
        return false;
    const unsigned char* cursor = der.at;
    long length = 0;
    const int info = ASN1_get_object(&cursor, &length, &element.tag, &element.tag_class, der.end - der.at);
    constexpr int indefinite = V_ASN1_CONSTRUCTED | 1;
    if ((info & 0x80) != 0 || info == indefinite)
        return false;
    element.content = {cursor, cursor + length};
    der.at = cursor + length;
    return true;
}

bool next_of(Der& der, int tag, Element& element)
{
    return next(der, element) && element.tag == tag && element.tag_class == V_ASN1_UNIVERSAL;
}

// The content of `der`'s first element, when it is a SEQUENCE.
bool enter_sequence(Der der, Der& inside)
{
    Element sequence;
    if (!next_of(der, V_ASN1_SEQUENCE, sequence))
        return false;
    inside = sequence.content;
    return true;
}

std::string integer_identity(const Element& integer, const char* algorithm)
{
    return identity(algorithm, integer.content.at, static_cast<std::size_t>(integer.content.end - integer.content.at));
}

// The BIT STRING's bytes, past its count of unused bits.
Der bit_string_bytes(const Element& bits)
{
    const bool whole_bytes = bits.content.at < bits.content.end && *bits.content.at == 0;
    return whole_bytes ? Der{bits.content.at + 1, bits.content.end} : Der{bits.content.end, bits.content.end};
}

constexpr unsigned char rsa_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr unsigned char ec_oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr unsigned char dsa_oid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

template <std::size_t Length>
bool is_oid(const Element& oid, const unsigned char (&expected)[Length])
{
    return oid.content.end - oid.content.at == static_cast<long>(Length) &&
           std::equal(expected, expected + Length, oid.content.at);
}

// The algorithm an AlgorithmIdentifier names: one of the three OIDs, or null.
const char* algorithm_of(const Element& identifier)
{
    Der inside = identifier.content;
    Element oid;
    if (!next_of(inside, V_ASN1_OBJECT, oid))
        return nullptr;
    return is_oid(oid, rsa_oid)   ? rsa_identity
           : is_oid(oid, ec_oid)  ? ec_identity
           : is_oid(oid, dsa_oid) ? dsa_identity
                                  : nullptr;
}

// SubjectPublicKeyInfo: SEQUENCE { AlgorithmIdentifier, BIT STRING }.
std::string public_key_info_identity(const Element& info)
{
    Der inside = info.content;
    Element identifier;
    Element bits;
    if (!next_of(inside, V_ASN1_SEQUENCE, identifier) || !next_of(inside, V_ASN1_BIT_STRING, bits))
        return {};
    const char* algorithm = algorithm_of(identifier);
    Der key = bit_string_bytes(bits);
    Element number;
    if (algorithm == rsa_identity) {
        Der rsa;
        return enter_sequence(key, rsa) && next_of(rsa, V_ASN1_INTEGER, number) ? integer_identity(number, algorithm)
                                                                                : std::string();
    }
    if (algorithm == dsa_identity)
        return next_of(key, V_ASN1_INTEGER, number) ? integer_identity(number, algorithm) : std::string();
    if (algorithm == ec_identity)
        return point_identity(key.at, static_cast<std::size_t>(key.end - key.at));
    return {};
}

// Certificate: SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo,
// ... }, ... }.
std::string certificate_identity(Der der)
{
    Der certificate;
    Der to_be_signed;
    if (!enter_sequence(der, certificate) || !enter_sequence(certificate, to_be_signed))
        return {};
    Element element;
    if (!next(to_be_signed, element))
        return {};
    const bool version = element.tag_class == V_ASN1_CONTEXT_SPECIFIC && element.tag == 0;
    // The serial number was read already when there is no version.
    for (int skipped = version ? 0 : 1; skipped < 5; ++skipped)
        if (!next(to_be_signed, element))
            return {};
    return next_of(to_be_signed, V_ASN1_SEQUENCE, element) ? public_key_info_identity(element) : std::string();
}

// ECPrivateKey: SEQUENCE { version, privateKey OCTET STRING, [0] parameters
// OPTIONAL, [1] publicKey BIT STRING OPTIONAL }, past its version.
std::string ec_private_key_identity(Der rest)
{
    Element element;
    while (next(rest, element)) {
        Der inside = element.content;
        Element bits;
        if (element.tag_class == V_ASN1_CONTEXT_SPECIFIC && element.tag == 1 &&
            next_of(inside, V_ASN1_BIT_STRING, bits)) {
            const Der point = bit_string_bytes(bits);
            return point_identity(point.at, static_cast<std::size_t>(point.end - point.at));
        }
    }
    return {};
}

// An unencrypted key's public part, read from its DER, traditional (RSA:
// version, n, ...; DSA: version, p, q, g, y, x; EC: version, OCTET STRING,
// ...) or PKCS#8 (version, AlgorithmIdentifier, OCTET STRING holding the
// traditional form); empty where the DER does not carry it (PKCS#8 DSA, an
// EC key without its public point) or is not such a key.
std::string key_identity_from_der(Der der, const char* algorithm = nullptr)
{
    Der key;
    Element version;
    Element second;
    if (!enter_sequence(der, key) || !next_of(key, V_ASN1_INTEGER, version) || !next(key, second) ||
        second.tag_class != V_ASN1_UNIVERSAL)
        return {};
    if (second.tag == V_ASN1_SEQUENCE && algorithm == nullptr) {
        Element inner;
        const char* named = algorithm_of(second);
        return named != nullptr && named != dsa_identity && next_of(key, V_ASN1_OCTET_STRING, inner)
                   ? key_identity_from_der(inner.content, named)
                   : std::string();
    }
    if (second.tag == V_ASN1_OCTET_STRING && (algorithm == nullptr || algorithm == ec_identity))
        return ec_private_key_identity(key);
    if (second.tag != V_ASN1_INTEGER || (algorithm != nullptr && algorithm != rsa_identity))
        return {};
    // RSA has nine integers, n the second; DSA six, y the fifth.
    Element integers[5] = {second};
    std::size_t count = 1;
    Element element;
    while (next(key, element) && element.tag == V_ASN1_INTEGER && count < 8) {
        if (count < std::size(integers))
            integers[count] = element;
        ++count;
    }
    if (count == 8)
        return integer_identity(integers[0], rsa_identity);
    return count == 5 ? integer_identity(integers[3], dsa_identity) : std::string();
}

// What the look takes from a file's bytes, and how much of the folder's
// budget of blocks is left.
struct Look {
    PartnerCandidate& candidate;
    std::size_t& blocks_left;
};

void take_certificate(Look& look, const unsigned char* der, long length)
{
    std::string found = certificate_identity({der, der + length});
    if (!found.empty())
        look.candidate.certificate_keys.push_back(std::move(found));
}

// An unencrypted key in DER, traditional or PKCS#8: only its public part
// is kept, read from the DER where it is there, else from the key decoded.
void take_key(Look& look, const unsigned char* der, long length)
{
    std::string found = key_identity_from_der({der, der + length});
    if (found.empty()) {
        const PkeyPtr key(d2i_AutoPrivateKey_ex(nullptr, &der, length, conversion_context(), nullptr));
        found = identity_of(key.get());
    }
    if (!found.empty())
        look.candidate.keys.push_back(std::move(found));
}

// A block by its label: a certificate, or a key without encryption headers.
void take_block(Look& look, const char* label, const char* header, const unsigned char* data, long length)
{
    const KeyLabel* key_label = find_key_label(label);
    if (is_certificate_label(label) || std::string_view(label) == trusted_certificate_label)
        take_certificate(look, data, length);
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
    const unsigned char* der = contents.bytes.data();
    const auto length = static_cast<long>(contents.bytes.size());
    const std::size_t certificates = look.candidate.certificate_keys.size();
    take_certificate(look, der, length);
    if (look.candidate.certificate_keys.size() == certificates)
        take_key(look, der, length);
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
    std::sort(files.begin(), files.end(),
              [](const Sized& a, const Sized& b) { return a.size != b.size ? a.size < b.size : a.name < b.name; });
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
    const std::string wanted_key = identity_of(key);
    if (wanted_key.empty())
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
        if (candidate.name == own_name || std::find(held.begin(), held.end(), wanted_key) == held.end())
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

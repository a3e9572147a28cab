/*
 * Moves one file's keys and certificates into the contents gathered so far. The same held set has
 * to accompany whole from call to call, and part's entries are moved out, so they are not to be
 * used afterwards.
 */
#include "input_merge.h"

#include <cstddef>
#include <utility>

#include <openssl/x509.h>

#include "openssl_library.h"
#include "text_format.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

namespace text {
constexpr char of_file_format[] = " of %s";
}  // namespace text

// A certificate's DER: two certificates are the same when it is.
std::string certificate_encoding(X509* certificate)
{
    OpensslBytes der;
    der.length = i2d_X509(certificate, &der.data);
    return der.length > 0 ? std::string(reinterpret_cast<const char*>(der.data), static_cast<std::size_t>(der.length))
                          : std::string();
}

}  // namespace

void add_part(InputContents& whole, InputContents& part, const char* path, HeldCertificates& held)
{
    // Counted before the loops add to whole: with 2 keys opened and 1 not, the part's key at
    // position 1 becomes 4.
    const std::size_t offset = keys_found(whole);
    const std::string of_file = format(text::of_file_format, path);
    for (InputKey& key : part.keys) {
        key.origin += of_file;
        key.position += offset;
        whole.keys.push_back(std::move(key));
    }
    for (KeyNotOpened& key : part.keys_not_opened) {
        key.origin += of_file;
        key.position += offset;
        whole.keys_not_opened.push_back(std::move(key));
    }
    for (X509Ptr& certificate : part.certificates) {
        std::string encoding = certificate_encoding(certificate.get());
        // A certificate that does not encode is kept, having nothing to be compared by.
        if (encoding.empty() || held.insert(std::move(encoding)).second)
            whole.certificates.push_back(std::move(certificate));
    }
    // Moving an X509Ptr leaves the X509 at its address, so der_as_read still matches it.
    for (CertificateAsRead& as_read : part.certificates_as_read)
        whole.certificates_as_read.push_back(std::move(as_read));
}

}  // namespace quorvane

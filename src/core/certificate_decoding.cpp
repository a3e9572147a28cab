#include "certificate_decoding.h"

#include <cstddef>
#include <vector>

namespace quorvane {
namespace {

constexpr unsigned char sequence_tag = 0x30;
constexpr unsigned char set_tag = 0x31;
constexpr unsigned char utf8_string_tag = 0x0C;
constexpr unsigned char numeric_string_tag = 0x12;
constexpr unsigned char version_tag = 0xA0;  // [0] EXPLICIT, before the serial number

// One DER element within [at, end): its tag's place, and its contents.
struct Element {
    std::size_t tag_at = 0;
    std::size_t contents = 0;
    std::size_t end = 0;
};

// The element at `at`, single-byte tags and definite lengths only; false
// when it does not fit within `end`.
bool element_at(const std::vector<unsigned char>& der, std::size_t at, std::size_t end, Element& element)
{
    if (at + 2 > end || (der[at] & 0x1F) == 0x1F)
        return false;
    std::size_t length = der[at + 1];
    std::size_t contents = at + 2;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || contents + octets > end)
            return false;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = length << 8 | der[contents + i];
        contents += octets;
    }
    if (length > end - contents)
        return false;
    element = {at, contents, contents + length};
    return true;
}

// Every element of the constructed element `outer`, in order; false when one
// does not fit.
template <typename Visit>
bool for_each_inside(const std::vector<unsigned char>& der, const Element& outer, Visit visit)
{
    for (std::size_t at = outer.contents; at < outer.end;) {
        Element inner;
        if (!element_at(der, at, outer.end, inner) || !visit(inner))
            return false;
        at = inner.end;
    }
    return true;
}

// Retags each UTF8String value of a Name as a NumericString, a string type
// a name may hold and whose bytes OpenSSL keeps as they are; `retagged`
// says whether any was. False when the Name is not one.
bool retag_name_strings(std::vector<unsigned char>& der, const Element& name, bool& retagged)
{
    return der[name.tag_at] == sequence_tag && for_each_inside(der, name, [&](const Element& set) {
               return der[set.tag_at] == set_tag && for_each_inside(der, set, [&](const Element& attribute) {
                          if (der[attribute.tag_at] != sequence_tag)
                              return false;
                          Element type;
                          Element value;
                          if (!element_at(der, attribute.contents, attribute.end, type) ||
                              !element_at(der, type.end, attribute.end, value))
                              return false;
                          if (der[value.tag_at] == utf8_string_tag) {
                              der[value.tag_at] = numeric_string_tag;
                              retagged = true;
                          }
                          return true;
                      });
           });
}

// The issuer's and the subject's names, the fourth and sixth elements of the
// signed part (after the optional version), with their strings retagged.
bool retag_certificate_names(std::vector<unsigned char>& der)
{
    Element certificate;
    Element signed_part;
    if (!element_at(der, 0, der.size(), certificate) || der[0] != sequence_tag ||
        !element_at(der, certificate.contents, certificate.end, signed_part) || der[signed_part.tag_at] != sequence_tag)
        return false;
    std::size_t index = 0;
    bool retagged = false;
    bool names_read = true;
    for_each_inside(der, signed_part, [&](const Element& field) {
        if (index == 0 && der[field.tag_at] != version_tag)
            ++index;
        if (index == 3 || index == 5)
            names_read = names_read && retag_name_strings(der, field, retagged);
        return ++index <= 5;
    });
    return names_read && index > 5 && retagged;
}

// The certificate, decoded with its names' UTF8String values retagged when
// it does not decode as it is; `retagged` is then the length it took of
// `der`, else 0.
X509Ptr decode_with_names_kept(const unsigned char* der, long length, long& retagged)
{
    retagged = 0;
    const unsigned char* next = der;
    X509Ptr certificate(d2i_X509(nullptr, &next, length));
    if (certificate || length <= 0)
        return certificate;
    std::vector<unsigned char> names_kept(der, der + length);
    if (!retag_certificate_names(names_kept))
        return nullptr;
    next = names_kept.data();
    certificate.reset(d2i_X509(nullptr, &next, length));
    if (certificate)
        retagged = static_cast<long>(next - names_kept.data());
    return certificate;
}

}  // namespace

X509Ptr decode_certificate(const unsigned char* der, long length, long* retagged_length)
{
    long retagged = 0;
    X509Ptr certificate = decode_with_names_kept(der, length, retagged);
    if (retagged_length != nullptr)
        *retagged_length = retagged;
    return certificate;
}

}  // namespace quorvane

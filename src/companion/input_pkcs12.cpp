#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "input_pkcs12.h"
#include "openssl_library.h"
#include "text_format.h"

namespace quorvane {
namespace {

namespace text {
// The number counts from 1 over the whole file, not within one of its contents.
constexpr char pkcs12_key_format[] = "key %zu of the PKCS#12 contents";
constexpr char pkcs12_named_key_format[] = "key %zu of the PKCS#12 contents (\"%s\")";
}  // namespace text

// Works without a passphrase, as the algorithm stands unencrypted beside the key. The bag must be
// a shrouded key bag: for another type there is no PKCS#8 structure to ask, so callers test the
// type first.
Iterations shrouded_key_iterations(const PKCS12_SAFEBAG* bag)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
    return pbe_iterations(algorithm, encrypted_key_derivation);
}

// A container's contents as its one walk sees them: each part's bags
// unpacked once (an unencrypted part when first reached, an encrypted one
// when a password opened it), and each key that a password's try decrypted,
// kept for the read.
struct Pkcs12Contents {
    Pkcs7StackPtr parts;
    std::vector<SafeBagStackPtr> bags;  // by part
    std::unordered_map<const PKCS12_SAFEBAG*, Pkcs8Ptr> keys;
};

Pkcs12Contents unpack_contents(PKCS12* container)
{
    Pkcs12Contents contents;
    contents.parts.reset(PKCS12_unpack_authsafes(container));
    contents.bags.resize(static_cast<std::size_t>(std::max(sk_PKCS7_num(contents.parts.get()), 0)));
    return contents;
}

PKCS7* part_of(const Pkcs12Contents& contents, std::size_t index)
{
    return sk_PKCS7_value(contents.parts.get(), static_cast<int>(index));
}

// The bags of an unencrypted part, unpacked the first time; null for an
// encrypted part.
const STACK_OF(PKCS12_SAFEBAG) * plain_bags(Pkcs12Contents& contents, std::size_t index)
{
    PKCS7* part = part_of(contents, index);
    SafeBagStackPtr& bags = contents.bags[index];
    if (!bags && PKCS7_type_is_data(part))
        bags.reset(PKCS12_unpack_p7data(part));
    return PKCS7_type_is_data(part) ? bags.get() : nullptr;
}

// Visits each bag in order, those inside a safe-contents bag where it
// stands (ASN.1's own nesting limit bounds the depth). False from `visit`
// ends the walk, and is returned.
template <typename Visit>
bool walk_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const Visit& visit)
{
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
            if (!walk_bags(PKCS12_SAFEBAG_get0_safes(bag), visit))
                return false;
        } else if (!visit(bag)) {
            return false;
        }
    }
    return true;
}

bool is_shrouded_key(const PKCS12_SAFEBAG* bag) { return PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag; }

// The derivation a container's MAC asks for.
Iterations mac_iterations(const PKCS12* container)
{
    // Stays null when the file gives no MAC iteration count; iteration_count takes that as one,
    // the format's default.
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, container);
    return Iterations{iteration_count(count), mac_derivation, false};
}

// Whether the MAC is PBMAC1 (RFC 9579), which OpenSSL checks only from 3.4:
// this one would take it for a wrong passphrase.
bool mac_is_pbmac1(const PKCS12* container)
{
    const X509_ALGOR* algorithm = nullptr;
    PKCS12_get0_mac(nullptr, &algorithm, nullptr, nullptr, container);
    const ASN1_OBJECT* object = nullptr;
    if (algorithm != nullptr)
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return object != nullptr && OBJ_obj2nid(object) == NID_pbmac1;
}

// The derivation an encrypted contents asks for; none when it names no
// algorithm.
Iterations encrypted_contents_iterations(PKCS7* content)
{
    // d is a union, so callers must have checked that the content is of the encrypted type before
    // its pointers are followed.
    const X509_ALGOR* algorithm = content->d.encrypted != nullptr && content->d.encrypted->enc_data != nullptr
                                      ? content->d.encrypted->enc_data->algorithm
                                      : nullptr;
    return pbe_iterations(algorithm, encrypted_contents_derivation);
}

// What a PKCS#12 file shows before any passphrase: its MAC, its encrypted
// contents, and the keys in its unencrypted contents. The keys inside the
// encrypted contents are held to the limit as they are reached.
Iterations pkcs12_iterations(const PKCS12* container, Pkcs12Contents& contents)
{
    const ErrorQueueClearedOnExit clear_errors;
    Iterations most;
    if (PKCS12_mac_present(container) == 1)
        note_foremost(most, mac_iterations(container));
    for (std::size_t index = 0; index < contents.bags.size(); ++index) {
        PKCS7* part = part_of(contents, index);
        if (PKCS7_type_is_encrypted(part))
            note_foremost(most, encrypted_contents_iterations(part));
        walk_bags(plain_bags(contents, index), [&](const PKCS12_SAFEBAG* bag) {
            if (is_shrouded_key(bag))
                note_foremost(most, shrouded_key_iterations(bag));
            return true;
        });
    }
    return most;
}

std::string pkcs12_key_origin(const PKCS12_SAFEBAG* bag, std::size_t number)
{
    // OpenSSL allocates the name, so it gets an owner here. It is null for a bag without a
    // friendly name, and the number alone then tells the key.
    const OpensslTextPtr name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
    return name ? format(text::pkcs12_named_key_format, number, name.get()) : format(text::pkcs12_key_format, number);
}

// The PKCS#12 passphrase that opens: text and length, or null for none.
struct Pkcs12Password {
    // Borrowed, not owned: after a given passphrase it points into the passphrase source. Null and
    // "" differ although both have length 0, because PKCS#12 derives from no bytes for the first
    // and from a two-byte terminator for the second.
    const char* text = nullptr;
    int length = 0;
};

void read_bags(Reading& reading, const STACK_OF(PKCS12_SAFEBAG) * bags, const Pkcs12Password& password,
               std::size_t& key_number, Pkcs12Contents& contents)
{
    walk_bags(bags, [&](const PKCS12_SAFEBAG* bag) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
            if (reading.certificates_only)
                break;
            const std::string origin = pkcs12_key_origin(bag, ++key_number);
            PkeyPtr key = pkcs8_key(PKCS12_SAFEBAG_get0_p8inf(bag));
            if (key)
                add_key(reading, std::move(key), origin);
            else
                key_not_opened(reading, origin, failure_of(InputError::key_unreadable));
            break;
        }
        case NID_pkcs8ShroudedKeyBag: {
            const std::string origin = pkcs12_key_origin(bag, ++key_number);
            // Decrypted already, when it proved the password.
            if (const auto kept = contents.keys.find(bag); kept != contents.keys.end()) {
                if (PkeyPtr key = pkcs8_key(kept->second.get()))
                    add_key(reading, std::move(key), origin);
                else
                    key_not_opened(reading, origin, failure_of(InputError::key_unreadable));
                break;
            }
            const Iterations asked = shrouded_key_iterations(bag);
            if (!worth_deriving(reading, origin, asked))
                break;
            InputFailure failure;
            if (!spend(reading, asked, failure)) {
                key_not_opened(reading, origin, failure);
                break;
            }
            const Pkcs8Ptr info(
                PKCS12_decrypt_skey_ex(bag, password.text, password.length, conversion_context(), nullptr));
            PkeyPtr key = pkcs8_key(info.get());
            if (key)
                add_key(reading, std::move(key), origin);
            else
                key_not_opened(reading, origin, failure_of(InputError::pkcs12_unreadable));
            break;
        }
        case NID_certBag:
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
                if (X509Ptr certificate{PKCS12_SAFEBAG_get1_cert(bag)})
                    add_certificate(reading, std::move(certificate));
            break;
        default:
            break;
        }
        return true;
    });
}

// Whether `password` opens the container: with a MAC, whether it verifies;
// without, whether any protected part opens (a damaged one does not make
// the others unreadable), trying each in turn and keeping the one that
// opens for the read. Each try is paid for; false, with `refused` set, once
// the read may pay for no more.
bool pkcs12_opens(Reading& reading, PKCS12* container, Pkcs12Contents& contents, const Pkcs12Password& password,
                  InputFailure& refused)
{
    if (reading.input.mac_present)
        return spend(reading, mac_iterations(container), refused) &&
               PKCS12_verify_mac(container, password.text, password.length) == 1;
    bool any_protected = false;
    bool opened = false;
    for (std::size_t index = 0; index < contents.bags.size() && !opened && !refused.failed(); ++index) {
        PKCS7* part = part_of(contents, index);
        if (PKCS7_type_is_encrypted(part)) {
            any_protected = true;
            if (!spend(reading, encrypted_contents_iterations(part), refused))
                return false;
            contents.bags[index].reset(PKCS12_unpack_p7encdata(part, password.text, password.length));
            opened = static_cast<bool>(contents.bags[index]);
            continue;
        }
        walk_bags(plain_bags(contents, index), [&](const PKCS12_SAFEBAG* bag) {
            if (!is_shrouded_key(bag))
                return true;
            any_protected = true;
            if (!spend(reading, shrouded_key_iterations(bag), refused))
                return false;
            Pkcs8Ptr info(PKCS12_decrypt_skey_ex(bag, password.text, password.length, conversion_context(), nullptr));
            opened = static_cast<bool>(info);
            if (opened)
                contents.keys.emplace(bag, std::move(info));
            return !opened;
        });
    }
    if (refused.failed())
        return false;
    return opened || !any_protected;
}

bool has_protected_parts(Pkcs12Contents& contents)
{
    for (std::size_t index = 0; index < contents.bags.size(); ++index) {
        if (PKCS7_type_is_encrypted(part_of(contents, index)))
            return true;
        if (!walk_bags(plain_bags(contents, index), [](const PKCS12_SAFEBAG* bag) { return !is_shrouded_key(bag); }))
            return true;
    }
    return false;
}

// The password that opens the container: the one given is tried first (each
// try is a derivation), then none and the empty one, which programs write
// for "no password", then the one asked on the terminal. False, with the
// failure set, when none opens.
bool choose_pkcs12_password(Reading& reading, PKCS12* container, Pkcs12Contents& contents, Pkcs12Password& password)
{
    PassphraseSource& source = *reading.passphrase;
    const auto given = [&] { return Pkcs12Password{source.phrase.text, static_cast<int>(source.phrase.length())}; };
    const bool mac = reading.input.mac_present;
    InputFailure& refused = reading.input.failure;
    if (passphrase_known(source) && pkcs12_opens(reading, container, contents, given(), refused)) {
        password = given();
        reading.input.opened_without_password = source.phrase.length() == 0;
        return true;
    }
    for (const Pkcs12Password none : {Pkcs12Password{nullptr, 0}, Pkcs12Password{"", 0}}) {
        if (!refused.failed() && pkcs12_opens(reading, container, contents, none, refused)) {
            password = none;
            reading.input.opened_without_password = true;
            return true;
        }
    }
    if (!refused.failed() && !passphrase_known(source) && passphrase_for_part(reading) &&
        pkcs12_opens(reading, container, contents, given(), refused)) {
        password = given();
        return true;
    }
    if (refused.failed())
        return false;
    reading.input.failure = failure_of(source.state == PassphraseState::unavailable ? InputError::passphrase_needed
                                       : mac ? InputError::wrong_pkcs12_passphrase
                                             : InputError::pkcs12_unreadable);
    return false;
}

}  // namespace

void read_pkcs12(Reading& reading, PKCS12* container)
{
    const ErrorQueueClearedOnExit clear_errors;
    InputContents& input = reading.input;
    Pkcs12Contents contents = unpack_contents(container);
    input.mac_present = PKCS12_mac_present(container) == 1;
    if (input.mac_present)
        input.mac_iterations = mac_iterations(container).count;  // not_a_count: the explainer says so
    if (input.mac_present && mac_is_pbmac1(container)) {
        input.failure = failure_of(InputError::pkcs12_mac_unsupported);
        return;
    }
    input.encrypted_contents = has_protected_parts(contents);
    if (!within_iteration_limit(pkcs12_iterations(container, contents), input.failure))
        return;
    Pkcs12Password password;
    input.opened_without_password = !input.encrypted_contents && !input.mac_present;
    // Once the answer is known, only what needs no passphrase is read: the
    // MAC and the encrypted contents are not derived.
    const bool derive = reading.passphrase != nullptr && !reading.budget.answer_known;
    if (derive && (input.encrypted_contents || input.mac_present) &&
        !choose_pkcs12_password(reading, container, contents, password))
        return;
    std::size_t key_number = 0;
    for (std::size_t index = 0; index < contents.bags.size(); ++index) {
        PKCS7* part = part_of(contents, index);
        if (PKCS7_type_is_encrypted(part) && derive && !contents.bags[index]) {
            if (!spend(reading, encrypted_contents_iterations(part), input.failure))
                return;
            contents.bags[index].reset(PKCS12_unpack_p7encdata(part, password.text, password.length));
            if (!contents.bags[index]) {
                input.failure = failure_of(InputError::pkcs12_unreadable);
                return;
            }
        }
        const STACK_OF(PKCS12_SAFEBAG)* bags = PKCS7_type_is_encrypted(part)
                                                   ? (derive ? contents.bags[index].get() : nullptr)
                                                   : plain_bags(contents, index);
        read_bags(reading, bags, password, key_number, contents);
    }
}

}  // namespace quorvane

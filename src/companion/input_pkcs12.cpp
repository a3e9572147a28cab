#include <memory>
#include <string>
#include <utility>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "input_reading.h"
#include "openssl_library.h"
#include "text_format.h"

namespace quorvane {
namespace {

namespace text {
constexpr char pkcs12_key_format[] = "key %zu of the PKCS#12 contents";
constexpr char pkcs12_named_key_format[] = "key %zu of the PKCS#12 contents (\"%s\")";
}  // namespace text

void free_pkcs7s(STACK_OF(PKCS7) * contents) { sk_PKCS7_pop_free(contents, PKCS7_free); }
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Releaser<free_pkcs7s>>;
void free_bags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Releaser<free_bags>>;

Iterations shrouded_key_iterations(const PKCS12_SAFEBAG* bag)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
    return pbe_iterations(algorithm, encrypted_key_derivation);
}

void note_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, Iterations& most)
{
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag)
            note_foremost(most, shrouded_key_iterations(bag));
        else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag)
            note_bags(PKCS12_SAFEBAG_get0_safes(bag), most);
    }
}

// The derivation a container's MAC asks for.
Iterations mac_iterations(const PKCS12* container)
{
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
    const X509_ALGOR* algorithm = content->d.encrypted != nullptr && content->d.encrypted->enc_data != nullptr
                                      ? content->d.encrypted->enc_data->algorithm
                                      : nullptr;
    return pbe_iterations(algorithm, encrypted_contents_derivation);
}

// What a PKCS#12 file shows before any passphrase: its MAC, its encrypted
// contents, and the keys in its unencrypted contents. The keys inside the
// encrypted contents are held to the limit as they are reached.
Iterations pkcs12_iterations(const PKCS12* container, const STACK_OF(PKCS7) * contents)
{
    const ErrorQueueClearedOnExit clear_errors;
    Iterations most;
    if (PKCS12_mac_present(container) == 1)
        note_foremost(most, mac_iterations(container));
    for (int index = 0; index < sk_PKCS7_num(contents); ++index) {
        PKCS7* content = sk_PKCS7_value(contents, index);
        if (PKCS7_type_is_encrypted(content)) {
            note_foremost(most, encrypted_contents_iterations(content));
        } else if (PKCS7_type_is_data(content)) {
            const BagStackPtr bags(PKCS12_unpack_p7data(content));
            note_bags(bags.get(), most);
        }
    }
    return most;
}

std::string pkcs12_key_origin(const PKCS12_SAFEBAG* bag, std::size_t number)
{
    const OpensslTextPtr name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
    return name ? format(text::pkcs12_named_key_format, number, name.get()) : format(text::pkcs12_key_format, number);
}

// The PKCS#12 passphrase that opens: text and length, or null for none.
struct Pkcs12Password {
    const char* text = nullptr;
    int length = 0;
};

void read_bags(Reading& reading, const STACK_OF(PKCS12_SAFEBAG) * bags, const Pkcs12Password& password,
               std::size_t& key_number)
{
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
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
        case NID_safeContentsBag:
            read_bags(reading, PKCS12_SAFEBAG_get0_safes(bag), password, key_number);
            break;
        default:
            break;
        }
    }
}

// Whether `password` opens the container: with a MAC, whether it verifies;
// without, whether any protected part opens (a damaged one does not make
// the others unreadable), trying each in turn. Each try is paid for; false,
// with `refused` set, once the read may pay for no more.
bool pkcs12_opens(Reading& reading, PKCS12* container, const STACK_OF(PKCS7) * contents, const Pkcs12Password& password,
                  InputFailure& refused)
{
    if (reading.input.mac_present)
        return spend(reading, mac_iterations(container), refused) &&
               PKCS12_verify_mac(container, password.text, password.length) == 1;
    bool any_protected = false;
    for (int index = 0; index < sk_PKCS7_num(contents); ++index) {
        PKCS7* content = sk_PKCS7_value(contents, index);
        if (PKCS7_type_is_encrypted(content)) {
            any_protected = true;
            if (!spend(reading, encrypted_contents_iterations(content), refused))
                return false;
            if (BagStackPtr(PKCS12_unpack_p7encdata(content, password.text, password.length)))
                return true;
            continue;
        }
        if (!PKCS7_type_is_data(content))
            continue;
        const BagStackPtr bags(PKCS12_unpack_p7data(content));
        for (int bag = 0; bag < sk_PKCS12_SAFEBAG_num(bags.get()); ++bag) {
            const PKCS12_SAFEBAG* entry = sk_PKCS12_SAFEBAG_value(bags.get(), bag);
            if (PKCS12_SAFEBAG_get_nid(entry) != NID_pkcs8ShroudedKeyBag)
                continue;
            any_protected = true;
            if (!spend(reading, shrouded_key_iterations(entry), refused))
                return false;
            if (Pkcs8Ptr(PKCS12_decrypt_skey_ex(entry, password.text, password.length, conversion_context(), nullptr)))
                return true;
        }
    }
    return !any_protected;
}

bool has_protected_parts(const STACK_OF(PKCS7) * contents)
{
    for (int index = 0; index < sk_PKCS7_num(contents); ++index) {
        PKCS7* content = sk_PKCS7_value(contents, index);
        if (PKCS7_type_is_encrypted(content))
            return true;
        if (!PKCS7_type_is_data(content))
            continue;
        const BagStackPtr bags(PKCS12_unpack_p7data(content));
        for (int bag = 0; bag < sk_PKCS12_SAFEBAG_num(bags.get()); ++bag)
            if (PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags.get(), bag)) == NID_pkcs8ShroudedKeyBag)
                return true;
    }
    return false;
}

// The password that opens the container: the one given is tried first (each
// try is a derivation), then none and the empty one, which programs write
// for "no password", then the one asked on the terminal. False, with the
// failure set, when none opens.
bool choose_pkcs12_password(Reading& reading, PKCS12* container, const STACK_OF(PKCS7) * contents,
                            Pkcs12Password& password)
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
    if (!refused.failed() && !passphrase_known(source) && obtain_passphrase(reading) &&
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
    const Pkcs7StackPtr contents(PKCS12_unpack_authsafes(container));
    input.mac_present = PKCS12_mac_present(container) == 1;
    if (input.mac_present)
        input.mac_iterations = mac_iterations(container).count;  // not_a_count: the explainer says so
    if (input.mac_present && mac_is_pbmac1(container)) {
        input.failure = failure_of(InputError::pkcs12_mac_unsupported);
        return;
    }
    input.encrypted_contents = has_protected_parts(contents.get());
    if (!within_iteration_limit(pkcs12_iterations(container, contents.get()), input.failure))
        return;
    Pkcs12Password password;
    input.opened_without_password = !input.encrypted_contents && !input.mac_present;
    // Once the answer is known, only what needs no passphrase is read: the
    // MAC and the encrypted contents are not derived.
    const bool derive = reading.passphrase != nullptr && !reading.budget.answer_known;
    if (derive && (input.encrypted_contents || input.mac_present) &&
        !choose_pkcs12_password(reading, container, contents.get(), password))
        return;
    std::size_t key_number = 0;
    for (int index = 0; index < sk_PKCS7_num(contents.get()); ++index) {
        PKCS7* content = sk_PKCS7_value(contents.get(), index);
        BagStackPtr bags;
        if (PKCS7_type_is_data(content)) {
            bags.reset(PKCS12_unpack_p7data(content));
        } else if (PKCS7_type_is_encrypted(content) && derive) {
            if (!spend(reading, encrypted_contents_iterations(content), input.failure))
                return;
            bags.reset(PKCS12_unpack_p7encdata(content, password.text, password.length));
            if (!bags) {
                input.failure = failure_of(InputError::pkcs12_unreadable);
                return;
            }
        }
        read_bags(reading, bags.get(), password, key_number);
    }
}

}  // namespace quorvane

#include "input_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "certificate_index.h"
#include "credential_file.h"
#include "input_der.h"
#include "input_merge.h"
#include "input_pkcs12.h"
#include "input_reader_json.h"
#include "input_reader_pem.h"
#include "input_reader_yaml.h"
#include "openssl_library.h"
#include "path_parts.h"
#include "pem_encryption.h"
#include "pem_label.h"
#include "policy.h"
#include "read_progress.h"
#include "text_format.h"
#include "text_repair.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

namespace text {
constexpr char key_block_format[] = "the key block at line %ld (%s)";
}  // namespace text

// The file, through the tool's own wiped buffer, into a memory BIO that
// OpenSSL wipes when freed (and when it grows).
// Reads `path`, or, when it is null, the open `descriptor`, which it closes.
bool read_whole_file(const char* path, int descriptor, BioPtr& contents, InputFailure& failure)
{
    auto file = make_credential_file();
    contents.reset(BIO_new(BIO_s_mem()));
    errno = 0;
    if (path == nullptr)
        adopt_descriptor(descriptor, *file);
    if ((path != nullptr && !open_credential_file(path, *file)) || !contents) {
        failure = failure_of(InputError::cannot_read);
        failure.system_error = errno != 0 ? errno : ENOMEM;
        return false;
    }
#ifdef _WIN32
    // The bytes as they are: PKCS#12 and DER are binary.
    static_cast<void>(_setmode(file->descriptor, _O_BINARY));
#endif
    std::size_t total = 0;
    bool stored = true;
    errno = 0;
    while (stored && refill(*file)) {
        const std::size_t got = file->end - file->start;
        total += got;
        stored = total <= input_limit &&
                 BIO_write(contents.get(), file->buffer + file->start, static_cast<int>(got)) == static_cast<int>(got);
        file->start = file->end;
    }
    const int read_error = errno;
    file.reset();
    if (total > input_limit) {
        failure = failure_of(InputError::too_large);
        return false;
    }
    if (!stored || read_error != 0) {
        failure = failure_of(InputError::cannot_read);
        failure.system_error = stored ? read_error : ENOMEM;
        return false;
    }
    return true;
}

// A traditional block's cipher that this OpenSSL lacks.
InputFailure cipher_unavailable_failure(const InputHeaders& headers)
{
    InputFailure failure = failure_of(InputError::cipher_unavailable);
    failure.cipher = headers.cipher_name;
    return failure;
}

// A block's data, as decoded from its base64.
const unsigned char* block_data(const PemBlock& block)
{
    return block.data ? reinterpret_cast<const unsigned char*>(block.data->data) : nullptr;
}

// A traditional block ("Proc-Type: 4,ENCRYPTED", "DEK-Info:"), decrypted
// with any cipher OpenSSL has, as its PEM reader does, or with the fallback
// library for an accepted cipher it lacks: with the whole passphrase, then,
// where that fails, with the tool's form of it (cut_into: cut, and on
// Windows in the ANSI code page), as a file made for the tool was.
void take_traditional(Reading& reading, const PemBlock& block, const std::string& origin)
{
    InputHeaders headers;
    switch (read_input_headers(conversion_context(), block.header.c_str(), headers)) {
    case InputHeadersRead::read:
        break;
    case InputHeadersRead::not_readable:
        key_not_opened(reading, origin, failure_of(InputError::bad_encryption_header));
        return;
    case InputHeadersRead::cipher_unavailable:
        key_not_opened(reading, origin, cipher_unavailable_failure(headers));
        return;
    }
    if (!worth_trying(reading, origin))
        return;
    PassphraseSource& source = *reading.passphrase;
    if (!passphrase_for_part(reading)) {
        key_not_opened(reading, origin, failure_of(InputError::passphrase_needed));
        return;
    }
    PassphraseBuffer tool_form;
    const std::size_t tries = cut_differs(source.phrase, tool_form) ? 2 : 1;
    const struct {
        const char* text;
        std::size_t length;
    } phrases[] = {{source.phrase.text, source.phrase.length()}, {tool_form.text, tool_form.length()}};
    // Only a form that lost bytes says so: a form in another code page is
    // what the tool takes too.
    const bool tool_form_cut = source.phrase.length() > passphrase_capacity;
    for (std::size_t attempt = 0; attempt < tries; ++attempt) {
        const auto& phrase = phrases[attempt];
        WipedBytes der;
        switch (decrypt_input_block(headers, phrase.text, phrase.length, block_data(block), block.length, der.bytes)) {
        case PemDecryption::decrypted:
            if (PkeyPtr key = decode_plain_key(der.bytes.data(), der.bytes.size())) {
                add_plain_key(reading, std::move(key), origin, der.bytes.data(), der.bytes.size(),
                              attempt == 1 && tool_form_cut);
                return;
            }
            break;
        case PemDecryption::cipher_unavailable:
            key_not_opened(reading, origin, cipher_unavailable_failure(headers));
            return;
        case PemDecryption::failed:
        case PemDecryption::out_of_memory:
            break;
        }
    }
    key_not_opened(reading, origin, failure_of(InputError::wrong_passphrase));
}

// One PEM block, the file's `index`th: a certificate is kept in order, a
// key read; an armoured PKCS#12 is read as one; other blocks are passed
// over.
void take_pem_block(Reading& reading, const PemBlock& block, std::size_t index, long line)
{
    const std::string& label = block.label;
    const unsigned char* data = block_data(block);
    switch (label_holds(label)) {
    case LabelHolds::certificate:
        add_decoded_certificate(reading, data, block.length);
        return;
    case LabelHolds::trusted_certificate:
        if (X509Ptr certificate(d2i_X509_AUX(nullptr, &data, block.length)); certificate)
            add_certificate(reading, std::move(certificate));
        return;
    case LabelHolds::pkcs7: {
        const Pkcs7Ptr bundle(d2i_PKCS7(nullptr, &data, block.length));
        take_bundle(reading, bundle.get());
        return;
    }
    case LabelHolds::pkcs12:
        if (const Pkcs12Ptr container(d2i_PKCS12(nullptr, &data, block.length)); container) {
            reading.input.form = FileForm::pkcs12_armoured;
            read_pkcs12(reading, container.get());
        }
        return;
    case LabelHolds::other:
        return;
    case LabelHolds::key:
        break;
    }
    if (reading.certificates_only)
        return;
    const std::string shown = blanked_label(label);
    const std::string origin = format(text::key_block_format, line, shown.c_str());
    reading.block = index;
    reading.block_label = label;
    if (has_encryption_headers(block.header.c_str()))
        take_traditional(reading, block, origin);
    else
        take_key_der(reading, data, block.length, origin);
    reading.block = not_a_block;
    reading.block_label.clear();
}

// Returns false when the data holds no PEM block at all.
bool read_pem(Reading& reading, const unsigned char* data, long length)
{
    const ErrorQueueClearedOnExit clear_errors;
    const std::size_t blocks = take_pem_blocks(data, static_cast<std::size_t>(length),
                                               [&](std::size_t index, long line, const PemBlock& block) {
                                                   if (index == 0)
                                                       reading.input.form = FileForm::pem;
                                                   take_pem_block(reading, block, index, line);
                                               });
    return blocks > 0;
}

// Which certificate is each key's own: the first whose public key is the
// key's; and the key the converter takes.
void match_keys(InputContents& input)
{
    const CertificateIndex index = index_certificates(input.certificates);
    for (InputKey& key : input.keys) {
        const std::size_t own = own_certificate_of(index, input.certificates, key.key.get());
        if (own != no_certificate)
            key.own_certificate = static_cast<int>(own);
    }
    const auto fit = std::find_if(input.keys.begin(), input.keys.end(),
                                  [](const InputKey& key) { return key_unfit(key) == KeyUnfit::fit; });
    if (fit != input.keys.end())
        input.taken = static_cast<std::size_t>(fit - input.keys.begin());
}

// Reads the data's PEM blocks; data that holds none is read as DER.
void read_data(Reading& reading, const unsigned char* data, long length)
{
    if (!read_pem(reading, data, length))
        read_der(reading, data, length);
}

// Why a read with a passphrase found no key to take, when nothing else
// ended it.
void note_missing_key(InputContents& input)
{
    if (input.keys.empty() && !input.keys_not_opened.empty())
        input.failure = input.keys_not_opened.front().failure;
    else if (input.keys.empty())
        input.failure =
            failure_of(input.form == FileForm::unknown || input.form == FileForm::empty ? InputError::not_credentials
                                                                                        : InputError::no_key);
}

// A file read whole, and the text that is read of it: its own, or its
// repair where the scanner frames more blocks in that.
struct LoadedInput {
    BioPtr contents;
    WipedBytes unwrapped;  // the PEM text of JSON or YAML
    WipedBytes repaired;
    const unsigned char* data = nullptr;
    long length = 0;
};

// Loads `path`, or the open `descriptor`, into `loaded`, noting in `input`
// what the file is and what was repaired, or why it cannot be read.
bool load_input(const char* path, int descriptor, LoadedInput& loaded, InputContents& input)
{
    if (!read_whole_file(path, descriptor, loaded.contents, input.failure)) {
        if (path != nullptr && is_folder(path))
            input.foreign.form = FileForm::directory;
        return false;
    }
    char* bytes = nullptr;
    loaded.length = BIO_get_mem_data(loaded.contents.get(), &bytes);
    loaded.data = reinterpret_cast<const unsigned char*>(bytes);
    input.foreign = recognise_foreign_form(loaded.data, static_cast<std::size_t>(loaded.length));
    // Credentials in the JSON a system hands them out in: the PEM text inside
    // is what is read.
    const JsonWrapping wrapping =
        unwrap_json_pem(loaded.data, static_cast<std::size_t>(loaded.length), loaded.unwrapped);
    if (wrapping != JsonWrapping::none) {
        const bool strings = wrapping == JsonWrapping::pem_strings;
        input.foreign.form = strings ? FileForm::json_pem : FileForm::json_base64_pem;
        input.repairs = strings ? damage_json_strings : damage_json_base64;
        loaded.data = loaded.unwrapped.bytes.data();
        loaded.length = static_cast<long>(loaded.unwrapped.bytes.size());
    } else if (input.foreign.form == FileForm::kubernetes_secret_yaml &&
               unwrap_kubernetes_secret_yaml(loaded.data, static_cast<std::size_t>(loaded.length), loaded.unwrapped)) {
        input.repairs = damage_yaml_base64;
        loaded.data = loaded.unwrapped.bytes.data();
        loaded.length = static_cast<long>(loaded.unwrapped.bytes.size());
    }
    const auto length = static_cast<std::size_t>(loaded.length);
    // Text damaged on the way is read as it was meant, where the scanner
    // finds more in the repair than in the text as it is: what it reads as
    // it is (trailing blanks, blanks inside the base64) is never "repaired".
    const unsigned damage = repair_pem_text(loaded.data, length, loaded.repaired);
    if (damage != damage_none && frame_pem_text(loaded.repaired.bytes.data(), loaded.repaired.bytes.size()) >
                                     frame_pem_text(loaded.data, length)) {
        input.repairs |= damage;
        loaded.data = loaded.repaired.bytes.data();
        loaded.length = static_cast<long>(loaded.repaired.bytes.size());
    }
    return true;
}

// Notes the public keys of the certificates a description of `loaded`
// finds, before any derivation: a key block usually comes before its
// certificate, and a key file before the certificate file.
void note_certificates(const LoadedInput& loaded, const char* path, ReadBudget& budget)
{
    InputContents described;
    ReadBudget unused;
    Reading description{described, unused};
    description.path = path;
    description.certificates_only = true;
    read_data(description, loaded.data, loaded.length);
    for (const X509Ptr& certificate : described.certificates)
        budget.certificate_keys.insert(public_key_identity(X509_get0_pubkey(certificate.get())));
}

// Reads what `loaded` holds into `input`, within the run's `budget`.
void read_loaded(const LoadedInput& loaded, const char* path, PassphraseSource* passphrase, ReadBudget& budget,
                 InputContents& input)
{
    Reading reading{input, budget};
    reading.passphrase = passphrase;
    reading.path = path;
    read_data(reading, loaded.data, loaded.length);
}

// One file read and described whole, in a run of its own.
InputContents read_one_input(const char* path, int descriptor, PassphraseSource* passphrase)
{
    const ErrorQueueClearedOnExit clear_errors;
    const DefaultContext conversion(conversion_context());
    InputContents input;
    LoadedInput loaded;
    if (!load_input(path, descriptor, loaded, input))
        return input;
    ReadBudget budget;
    read_loaded(loaded, path, passphrase, budget, input);
    match_keys(input);
    if (!input.failure.failed() && passphrase != nullptr)
        note_missing_key(input);
    return input;
}

}  // namespace

InputContents read_input_file(const char* path, PassphraseSource* passphrase)
{
    return read_one_input(path, -1, passphrase);
}

InputContents read_input_descriptor(int descriptor) { return read_one_input(nullptr, descriptor, nullptr); }

InputsRead read_input_files(const std::vector<const char*>& paths, PassphraseSource& passphrase, long long work_limit)
{
    const ErrorQueueClearedOnExit clear_errors;
    const DefaultContext conversion(conversion_context());
    InputsRead read;
    read.several = paths.size() > 1;
    const auto failed = [&](std::size_t index, const InputFailure& failure) {
        read.failed_part = index;
        read.input.failure = failure;
        return std::move(read);
    };
    // Every file is loaded, and its certificates known, before any key is
    // derived: one budget and one "answer known" for the whole run.
    std::vector<std::unique_ptr<LoadedInput>> loaded(paths.size());
    std::vector<InputContents> parts(paths.size());
    ReadBudget budget;
    budget.work_limit = budget.work_left = work_limit;
    budget.first_usable_only = true;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        loaded[index] = std::make_unique<LoadedInput>();
        if (!load_input(paths[index], -1, *loaded[index], parts[index])) {
            for (std::size_t before = 0; before <= index; ++before)
                read.parts.push_back(
                    {paths[before], parts[before].foreign, parts[before].repairs, false, parts[before].failure});
            return failed(index, parts[index].failure);
        }
        note_certificates(*loaded[index], paths[index], budget);
    }
    HeldCertificates held;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        InputContents& part = parts[index];
        read_loaded(*loaded[index], paths[index], &passphrase, budget, part);
        loaded[index].reset();
        read.parts.push_back(
            {paths[index], part.foreign, part.repairs, !part.keys.empty() || !part.certificates.empty(), part.failure});
        const InputFailure failure = part.failure;
        // One file is the whole as it is, its keys named as in a read of
        // its own.
        if (!read.several) {
            read.input = std::move(part);
        } else {
            if (read.input.form == FileForm::empty)
                read.input.form = part.form;
            add_part(read.input, part, paths[index], held);
        }
        if (failure.failed())
            return failed(index, failure);
    }
    match_keys(read.input);
    note_missing_key(read.input);
    return read;
}

}  // namespace quorvane

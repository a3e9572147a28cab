#include "credentials.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <openssl/x509.h>

#include "certificate_decoding.h"
#include "console_prompt.h"
#include "credential_file.h"
#include "messages.h"
#include "pem_encryption.h"
#include "pem_scanner.h"
#include "policy.h"

namespace quorvane {
namespace {

unsigned char* block_bytes(const PemBlock& block) { return reinterpret_cast<unsigned char*>(block.data->data); }

// Decrypts the block in place, as PEM_do_header would. An empty passphrase
// counts as none, and the passphrase is the first bytes of `passphrase` up to
// the libraries' buffer size.
Finding decrypt_block(const CheckedHeaders& headers, const char* passphrase, PemBlock& block)
{
    if (*passphrase == '\0')
        return Finding::empty_passphrase;
    switch (decrypt_accepted_block(headers, passphrase, block_bytes(block), block.length)) {
    case PemDecryption::decrypted:
        return Finding::object_read;
    case PemDecryption::cipher_unavailable:
        return Finding::cipher_unavailable;
    case PemDecryption::out_of_memory:
        return Finding::out_of_memory;
    case PemDecryption::failed:
        break;
    }
    return Finding::decryption_failed;
}

// The checker's reading of a block's headers: `taken` for a block without
// any and for one they protect with an accepted cipher.
Finding finding_of(const CheckedHeaders& headers)
{
    switch (headers.verdict) {
    case PemHeaders::not_accepted:
        return Finding::headers_not_accepted;
    case PemHeaders::cipher_not_accepted:
        return Finding::cipher_not_accepted;
    case PemHeaders::none:
    case PemHeaders::accepted:
        break;
    }
    return Finding::object_read;
}

PkeyPtr decode_private_key(const KeyLabel& label, const PemBlock& block, ReadReport& report)
{
    const unsigned char* der = block_bytes(block);
    PkeyPtr key;
    if (label.form == KeyBlockForm::traditional) {
        // A traditional label is decoded in the algorithm's own form only:
        // OpenSSL 3 would fall back to PKCS#8, which the application does not.
        const unsigned char* pkcs8 = der;
        if (Pkcs8Ptr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &pkcs8, block.length))) {
            report.finding = Finding::pkcs8_under_traditional_label;
            return nullptr;
        }
        key.reset(d2i_PrivateKey(label.pkey_type, nullptr, &der, block.length));
    } else {
        Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, block.length));
        if (info)
            key.reset(EVP_PKCS82PKEY(info.get()));
    }
    if (!key) {
        report.finding = Finding::not_decodable;
    } else if (accepted_algorithm(key.get()) == nullptr) {
        report.finding = Finding::algorithm_not_accepted;
        key.reset();
    } else if (report.curve = unknown_named_curve(key.get()); !report.curve.empty()) {
        report.finding = Finding::curve_not_known;
        key.reset();
    } else {
        report.finding = Finding::object_read;
    }
    return key;
}

Finding finding_of(ScanEnd end)
{
    switch (end) {
    case ScanEnd::block_read:
        return Finding::object_read;
    case ScanEnd::input_ended:
        return Finding::no_suitable_block;
    case ScanEnd::refused_block:
        return Finding::refused_block;
    case ScanEnd::header_too_long:
        return Finding::header_too_long;
    case ScanEnd::out_of_memory:
        break;
    }
    return Finding::out_of_memory;
}

// Finds the first block `suits` and records it in `report`; false when the
// read ends there.
bool find_deciding_block(const char* certfile, const LabelFilter& suits, PemBlock& block, ReadReport& report)
{
    auto file = make_credential_file();
    if (!open_credential_file(certfile, *file)) {
        report.finding = Finding::cannot_open;
        return false;
    }
    const ScanEnd end = read_first_suitable_block(*file, suits, block);
    file.reset();
    report.finding = finding_of(end);
    if (end != ScanEnd::input_ended) {
        report.block_line = block.line;
        report.label = block.label;
    }
    return end == ScanEnd::block_read;
}

PkeyPtr read_key_block(const char* certfile, const char* passphrase, ReadReport& report)
{
    const KeyLabel* label = nullptr;
    PemBlock block;
    const auto suits = [&](const std::string& name) { return (label = find_key_label(name)) != nullptr; };
    if (!find_deciding_block(certfile, suits, block, report))
        return nullptr;
    if (label->form == KeyBlockForm::pkcs8_encrypted) {
        report.finding = Finding::encrypted_pkcs8;
        return nullptr;
    }
    CheckedHeaders headers = check_pem_headers(block.header);
    report.cipher = std::move(headers.cipher_name);
    report.finding = finding_of(headers);
    if (report.finding != Finding::object_read)
        return nullptr;
    if (headers.verdict == PemHeaders::accepted) {
        if (label->form != KeyBlockForm::traditional) {
            report.finding = Finding::pkcs8_with_headers;
            return nullptr;
        }
        report.finding = decrypt_block(headers, passphrase, block);
        if (report.finding != Finding::object_read)
            return nullptr;
    }
    return decode_private_key(*label, block, report);
}

X509Ptr read_certificate_block(const char* certfile, PhraseSource phrase_source, ReadReport& report)
{
    PemBlock block;
    const auto suits = [](const std::string& name) { return is_certificate_label(name); };
    if (!find_deciding_block(certfile, suits, block, report))
        return nullptr;
    CheckedHeaders headers = check_pem_headers(block.header);
    report.cipher = std::move(headers.cipher_name);
    report.finding = finding_of(headers);
    if (report.finding != Finding::object_read)
        return nullptr;
    if (headers.verdict == PemHeaders::accepted) {
        PassphraseBuffer phrase;
        if (!phrase_source(phrase)) {
            report.finding = Finding::no_phrase_typed;
            return nullptr;
        }
        report.finding = decrypt_block(headers, phrase.text, block);
        if (report.finding != Finding::object_read)
            return nullptr;
    }
    X509Ptr certificate = decode_certificate(block_bytes(block), block.length);
    if (!certificate)
        report.finding = Finding::not_decodable;
    return certificate;
}

// The lines of one read that failed: the open failure, then its own.
void add_read_lines(const ReadReport& report, const char* read_line, FailureLines& lines)
{
    if (report.finding == Finding::cannot_open)
        lines.add(message::cannot_open_file);
    lines.add(read_line);
}

// One read with a fresh report; running out of memory anywhere in it ends
// it as a failed read, and the library's error queue is left empty.
template <typename Read>
auto read_reporting(ReadReport& report, Read read) -> decltype(read())
{
    const ErrorQueueClearedOnExit clear_errors;
    report = ReadReport{};
    decltype(read()) object;
    try {
        object = read();
    } catch (const std::bad_alloc&) {
        report.finding = Finding::out_of_memory;
        object.reset();
    }
    return object;
}

}  // namespace

bool prompt_on_console(PassphraseBuffer& phrase)
{
    // The 0.9.8 console prompt: it asks again, with a line on standard error,
    // while the phrase typed is shorter than four characters. No console and
    // nothing to read ends it with no phrase.
    for (;;) {
        if (!read_console_phrase(pem_passphrase_prompt, phrase.text, passphrase_capacity))
            return false;
        if (std::strlen(phrase.text) >= prompted_passphrase_min_length)
            return true;
        message::write(message::phrase_too_short_format, prompted_passphrase_min_length);
    }
}

PkeyPtr load_private_key(const char* certfile, const char* passphrase, ReadReport& report)
{
    return read_reporting(report, [&] { return read_key_block(certfile, passphrase, report); });
}

X509Ptr load_certificate(const char* certfile, PhraseSource phrase_source, ReadReport& report)
{
    return read_reporting(report, [&] { return read_certificate_block(certfile, phrase_source, report); });
}

CheckReport check_credentials(const char* certfile, PassphraseBuffer& passphrase, PhraseSource phrase_source)
{
    CheckReport report;
    if (!initialise_library()) {
        passphrase.wipe();
        report.key.finding = Finding::out_of_memory;
        return report;
    }
    // The reads run in the checker's own default context whichever one a
    // companion has made the thread's default, so that a companion's check
    // is the tool's, algorithm for algorithm. Asked for only once the
    // library is prepared: asking first would make OpenSSL allocate before
    // the wiping allocator is in place.
    const DefaultContext check_preparation(OSSL_LIB_CTX_get0_global_default());
    report.private_key = load_private_key(certfile, passphrase.text, report.key);
    passphrase.wipe();
    if (report.private_key) {
        report.certificate_read = true;
        report.x509 = load_certificate(certfile, phrase_source, report.certificate);
    }
    return report;
}

FailureLines failure_lines(const CheckReport& report)
{
    FailureLines lines;
    if (!report.private_key) {
        add_read_lines(report.key, message::no_key_in_file, lines);
        lines.add(message::key_not_loaded);
    } else if (!report.x509) {
        add_read_lines(report.certificate, message::no_certificate_in_file, lines);
        lines.add(message::certificate_not_loaded);
    }
    return lines;
}

void write_lines(const FailureLines& lines)
{
    for (const char* line : lines)
        message::write_line(line);
}

}  // namespace quorvane

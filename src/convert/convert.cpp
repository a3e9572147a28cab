// The command: its options, the inputs read with one passphrase, the key
// taken with its chain, and OUTPUT written whole once the tool's own check
// accepts it.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "atomic_file.h"
#include "certificate_index.h"
#include "companion_cli.h"
#include "credentials.h"
#include "foreign_form.h"
#include "input_reader.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "passphrase_buffer.h"
#include "passphrase_input.h"
#include "pem_encryption.h"
#include "policy.h"
#include "process_guard.h"
#include "shared_texts.h"
#include "text_format.h"
#include "text_repair.h"
#include "wiped_bytes.h"

namespace quorvane {
namespace {

// Every text the command writes, in one place.
namespace text {
constexpr char usage[] = "usage: quorvane-convert [--cipher NAME] [--unencrypted] [--passphrase-file FILE]\n"
                         "                        [--new-passphrase-file FILE] [--force] INPUT... OUTPUT\n";
constexpr char help[] =
    "\nRewrites a private key and its certificates (PEM in any key form, DER, PKCS#12 or\n"
    "PKCS#7), from one file or several (a key and its certificate's file), as a file\n"
    "Quorvane accepts: the key as a traditional PEM block, its own certificate, then the\n"
    "rest of the chain.\n\n"
    "  --cipher NAME               encrypt the key with NAME (default %s); one of\n"
    "                              %s\n"
    "  --unencrypted               write the key without encryption\n"
    "  --passphrase-file FILE      the inputs' passphrase: FILE's first line (\"-\": standard input)\n"
    "  --new-passphrase-file FILE  the new passphrase: FILE's first line (\"-\": standard input)\n"
    "  --force                     replace OUTPUT if it exists\n"
    "  --help                      this text\n"
    "  --version                   the version\n\n"
    "Without a passphrase file, passphrases are asked on the terminal; with neither file nor\n"
    "terminal, the new passphrase is the inputs' own. OUTPUT is written with mode 0600.\n";
constexpr char operands[] = "expected INPUT and OUTPUT";
constexpr char cipher_not_accepted_format[] = "Quorvane does not accept the cipher \"%s\"; use one of: %s";
constexpr char unencrypted_and_cipher[] = "--unencrypted and --cipher exclude each other";
constexpr char unencrypted_and_new_passphrase[] = "--unencrypted takes no new passphrase";
constexpr char output_exists_format[] = "%s exists; give --force to replace it";
constexpr char output_not_replaceable_format[] = "%s is %s; only a file or a symbolic link can be replaced";
constexpr char cipher_unavailable_format[] = "the cipher %s is not available in this OpenSSL; choose another";
constexpr char no_algorithms[] = "OpenSSL's default provider could not be loaded";
constexpr char key_not_accepted_format[] = "the key in %s is %s; %s";
constexpr char no_certificate_format[] = "%s %s no certificate of its key; Quorvane needs one";
constexpr char holds[] = "holds";  // one INPUT
constexpr char hold[] = "hold";    // several, named together
constexpr char no_new_passphrase[] =
    "no new passphrase: give --new-passphrase-file, run on a terminal, or give --unencrypted";
constexpr char empty_new_passphrase[] = "an empty passphrase cannot protect the key; give one, or --unencrypted";
constexpr char encoding_failed[] = "cannot encode the key";
constexpr char encryption_failed_format[] = "cannot encrypt the key with %s";
constexpr char cannot_write_format[] = "cannot write %s: %s";
constexpr char not_accepted_format[] = "the converted file was not accepted by Quorvane's check (%s); nothing written";
constexpr char not_same_credentials[] = "the converted file does not read back as the same key and certificate; "
                                        "nothing written";
constexpr char passed_over_format[] = "passed over %s: %s";
constexpr char no_own_certificate[] = "no certificate of its own in the file";
constexpr char algorithm_not_accepted_format[] = "Quorvane does not accept %s keys";
constexpr char curve_not_known_format[] = "the key in %s is on %s, %s; make a new key on %s and a certificate for it";
constexpr char curve_not_known_clause_format[] = "its curve %s is one OpenSSL 0.9.8 does not know";
constexpr char took_format[] = "took %s, with its certificate";
constexpr char left_out_format[] = "left out the certificate \"%s\": it is not in the chain of the key taken";
constexpr char cut_passphrase_format[] =
    "%s opens only with the passphrase's first %zu bytes, as Quorvane cuts it, not with the whole passphrase";
constexpr char repaired_format[] = "read %s as it was meant: %s";
constexpr char foreign_format[] = "%s; %s";
constexpr char wrote_format[] = "wrote %s: %s %d-bit key, %s, %zu certificate%s\n";
constexpr char unencrypted[] = "unencrypted";
}  // namespace text

}  // namespace

const Companion convert_companion = {"quorvane-convert", text::usage, convert_usage_error, convert_failed};

namespace {

// The failure that ends a conversion, its line made from `pattern`.
template <typename... Values>
Failure conversion_failure(const char* pattern, Values... values)
{
    if constexpr (sizeof...(Values) == 0)
        return Failure{convert_failed, pattern};
    else
        return Failure{convert_failed, format(pattern, values...)};
}

std::string accepted_cipher_names()
{
    return list_of(
        pem_ciphers, [](const CipherRule& rule) { return rule.name; }, ", ");
}

struct Options {
    std::vector<const char*> inputs;
    const char* cipher = nullptr;
    const CipherRule* rule = nullptr;  // the cipher's rule, once it is known to be accepted; null: unencrypted
    const char* passphrase_file = nullptr;
    const char* new_passphrase_file = nullptr;
    const char* output = nullptr;
    bool unencrypted = false;
    bool force = false;
};

// Returns options_parsed, or the status to end with.
int parse_options(int argc, char** argv, Options& options)
{
    enum : int { cipher, unencrypted, passphrase_file, new_passphrase_file, force };
    const auto take = [&](int option, const char* value) {
        switch (option) {
        case cipher:
            options.cipher = value;
            break;
        case unencrypted:
            options.unencrypted = true;
            break;
        case passphrase_file:
            options.passphrase_file = value;
            break;
        case new_passphrase_file:
            options.new_passphrase_file = value;
            break;
        case force:
            options.force = true;
            break;
        default:
            break;
        }
    };
    const auto help = [](std::FILE* out) {
        static_cast<void>(std::fprintf(out, text::help, default_pem_cipher, accepted_cipher_names().c_str()));
    };
    int first_operand = 0;
    const int status = parse_command_line(argc, argv, convert_companion,
                                          {{"cipher", true, cipher},
                                           {"unencrypted", false, unencrypted},
                                           {"passphrase-file", true, passphrase_file},
                                           {"new-passphrase-file", true, new_passphrase_file},
                                           {"force", false, force}},
                                          take, help, first_operand);
    if (status != options_parsed)
        return status;
    if (argc - first_operand < 2)
        return usage_error(convert_companion, text::operands);
    options.inputs.assign(argv + first_operand, argv + argc - 1);
    options.output = argv[argc - 1];
    if (options.unencrypted && options.cipher != nullptr)
        return usage_error(convert_companion, text::unencrypted_and_cipher);
    if (options.unencrypted && options.new_passphrase_file != nullptr)
        return usage_error(convert_companion, text::unencrypted_and_new_passphrase);
    return options_parsed;
}

struct Credentials {
    PkeyPtr key;
    std::vector<X509Ptr> certificates;  // its own first, then its chain
    std::vector<CertificateAsRead> certificates_as_read;
    const KeyLabel* label = nullptr;  // the key's traditional label
    const char* algorithm = nullptr;  // as the accepted set names it
};

// A key of `algorithm`, which Quorvane does not accept, in `path`.
Failure key_not_accepted(const char* path, const char* algorithm)
{
    return conversion_failure(text::key_not_accepted_format, path, algorithm, accepted_only_clause().c_str());
}

// Why no key is taken: of the keys that have their certificate, else of
// them all, the first says why. `path` names the inputs.
Failure no_key_taken(const InputsRead& read, const char* path)
{
    const std::vector<InputKey>& keys = read.input.keys;
    const auto with_certificate =
        std::find_if(keys.begin(), keys.end(), [](const InputKey& key) { return key.own_certificate >= 0; });
    const InputKey& first = with_certificate != keys.end() ? *with_certificate : keys.front();
    switch (key_unfit(first)) {
    case KeyUnfit::curve_not_known:
        return conversion_failure(text::curve_not_known_format, path, unknown_named_curve(first.key.get()).c_str(),
                                  shared_text::curve_not_known,
                                  list_of(
                                      suggested_curves, [](const char* name) { return name; }, " or ")
                                      .c_str());
    case KeyUnfit::algorithm_not_accepted:
        return key_not_accepted(path, EVP_PKEY_get0_type_name(first.key.get()));
    case KeyUnfit::fit:
    case KeyUnfit::no_own_certificate:
        break;
    }
    return conversion_failure(text::no_certificate_format, path, read.several ? text::hold : text::holds);
}

// Why a key that opened was not taken.
std::string reason_not_taken(const InputKey& key)
{
    switch (key_unfit(key)) {
    case KeyUnfit::curve_not_known:
        return format(text::curve_not_known_clause_format, unknown_named_curve(key.key.get()).c_str());
    case KeyUnfit::algorithm_not_accepted:
        return format(text::algorithm_not_accepted_format, EVP_PKEY_get0_type_name(key.key.get()));
    case KeyUnfit::no_own_certificate:
        return text::no_own_certificate;
    case KeyUnfit::fit:
        break;
    }
    return key_failure_clause(InputError::not_tried);
}

// The input whose form explains a failed read: the first form people bring
// by mistake that gave nothing, or, when no key was found or read, that gave
// only certificates (a PKCS#7 bundle, an SSH key beside its certificate).
// Its refusal says what it is and what makes of it what is read here.
const InputPart* foreign_part(const std::vector<InputPart>& parts, InputError failure)
{
    const auto foreign = [](const InputPart& part) { return part.foreign.form != FileForm::none; };
    auto found = std::find_if(parts.begin(), parts.end(),
                              [&](const InputPart& part) { return foreign(part) && !part.held_anything; });
    if (found == parts.end() && (failure == InputError::no_key || failure == InputError::key_unreadable))
        found = std::find_if(parts.begin(), parts.end(), foreign);
    return found != parts.end() ? &*found : nullptr;
}

// Says, when the inputs held more than one key, which were passed over and
// why, in their order, and which was taken.
void report_choice(const InputContents& input, const InputKey& taken)
{
    const std::size_t count = keys_found(input);
    if (count < 2)
        return;
    std::vector<std::string> lines(count);
    // A key not tried comes after the one taken: it was not needed.
    for (const KeyNotOpened& key : input.keys_not_opened)
        lines[key.position] =
            format(text::passed_over_format, key.origin.c_str(), key_failure_clause(key.failure.cause));
    for (const InputKey& key : input.keys)
        lines[key.position] = &key == &taken
                                  ? format(text::took_format, key.origin.c_str())
                                  : format(text::passed_over_format, key.origin.c_str(), reason_not_taken(key).c_str());
    for (const std::string& line : lines)
        report_error(convert_companion, line);
}

// The key's own certificate first. From one file of one key, every other
// certificate follows in the file's order: they all came with that key.
// From a file of several, or from several files, only the key's chain
// follows, each issuer in turn as far as the inputs hold them; the other
// certificates are left out, and said so.
Credentials chain_of(InputsRead& read, InputKey& taken)
{
    const ErrorQueueClearedOnExit clear_errors;
    InputContents& input = read.input;
    Credentials credentials;
    credentials.label = traditional_label(taken.key.get());
    credentials.algorithm = accepted_algorithm(taken.key.get());
    credentials.key = std::move(taken.key);
    credentials.certificates_as_read = std::move(input.certificates_as_read);
    // A certificate taken leaves a null behind.
    auto next = static_cast<std::size_t>(taken.own_certificate);
    if (keys_found(input) < 2 && !read.several) {
        credentials.certificates.push_back(std::move(input.certificates[next]));
        for (X509Ptr& certificate : input.certificates)
            if (certificate)
                credentials.certificates.push_back(std::move(certificate));
        return credentials;
    }
    const CertificateIndex issuers = index_certificates(input.certificates);
    for (;;) {
        credentials.certificates.push_back(std::move(input.certificates[next]));
        X509* last = credentials.certificates.back().get();
        if (X509_check_issued(last, last) == X509_V_OK)
            break;  // self-issued: the chain's end
        next = issuer_of(issuers, input.certificates, last);
        if (next == no_certificate)
            break;
    }
    for (const X509Ptr& certificate : input.certificates)
        if (certificate)
            report_error(convert_companion,
                         format(text::left_out_format, certificate_subject(certificate.get()).c_str()));
    return credentials;
}

// The key block as OpenSSL's traditional writer makes it, for the accepted
// names only (pem_encryption.h says how).
StepEnd write_key_block(EVP_PKEY* key, const KeyLabel& label, const CipherRule* rule, const PassphraseBuffer& phrase,
                        BIO* out)
{
    OpensslBytes der;
    der.length = i2d_PrivateKey(key, &der.data);
    if (der.length <= 0)
        return conversion_failure(text::encoding_failed);
    if (rule == nullptr) {
        if (PEM_write_bio(out, label.label, "", der.data, der.length) <= 0)
            return conversion_failure(text::encoding_failed);
        return std::nullopt;
    }
    if (!write_encrypted_block(conversion_context(), out, label.label, *rule, phrase.text, der.data, der.length))
        return conversion_failure(text::encryption_failed_format, rule->name);
    return std::nullopt;
}

// The file's whole text into `out`, a memory BIO that OpenSSL wipes when
// freed.
StepEnd compose_output(const Credentials& credentials, const KeyLabel& label, const CipherRule* rule,
                       const PassphraseBuffer& phrase, BIO* out)
{
    if (StepEnd failure = write_key_block(credentials.key.get(), label, rule, phrase, out))
        return failure;
    for (const X509Ptr& certificate : credentials.certificates) {
        const std::vector<unsigned char>* as_read = der_as_read(credentials.certificates_as_read, certificate.get());
        if (as_read != nullptr ? PEM_write_bio(out, certificate_labels[0], "", as_read->data(),
                                               static_cast<long>(as_read->size())) <= 0
                               : PEM_write_bio_X509(out, certificate.get()) != 1)
            return conversion_failure(text::encoding_failed);
    }
    return std::nullopt;
}

// Runs the tool's own check on the file written, with the tool's library
// preparation, and holds the result to the same key and first certificate.
StepEnd accepted_by_check(const char* path, const PassphraseBuffer& phrase, const Credentials& credentials)
{
    const ErrorQueueClearedOnExit clear_errors;
    PassphraseBuffer passphrase;
    std::memcpy(passphrase.text, phrase.text, sizeof passphrase.text);
    const CheckReport report = check_credentials(path, passphrase, no_console_phrase);
    if (!report.accepted()) {
        const FailureLines lines = failure_lines(report);
        return conversion_failure(text::not_accepted_format, lines.count > 0 ? lines.lines[0] : "");
    }
    const bool same = EVP_PKEY_eq(report.private_key.get(), credentials.key.get()) == 1 &&
                      X509_cmp(report.x509.get(), credentials.certificates.front().get()) == 0;
    if (!same)
        return conversion_failure(text::not_same_credentials);
    return std::nullopt;
}

// Writes the file beside OUTPUT, checks it, then puts it in place: OUTPUT
// is either left as it was or replaced whole, and without `replace` nothing
// that appeared there meanwhile is replaced.
StepEnd write_safely(const char* output, bool replace, BIO* text_out, const PassphraseBuffer& phrase,
                     const Credentials& credentials)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(text_out, &data);
    AtomicFile file;
    errno = 0;
    if (!open_atomic_file(output, file) || !write_and_close(file, data, static_cast<std::size_t>(length)))
        return conversion_failure(text::cannot_write_format, output, std::strerror(errno != 0 ? errno : EIO));
    if (StepEnd failure = accepted_by_check(file.temporary.c_str(), phrase, credentials))
        return failure;
    const CommitResult result = commit_atomic_file(file, replace);
    switch (result.end) {
    case CommitEnd::committed:
        break;
    case CommitEnd::target_exists:
        return conversion_failure(text::output_exists_format, output);
    case CommitEnd::target_not_replaceable:
        return conversion_failure(text::output_not_replaceable_format, output, kind_name(result.found));
    case CommitEnd::failed:
        return conversion_failure(text::cannot_write_format, output, std::strerror(errno != 0 ? errno : EIO));
    }
    return std::nullopt;
}

// The inputs' failed read as the line that ends the conversion: it names
// the part whose own read failed, else all the inputs.
Failure read_failure(const InputsRead& read, const char* inputs_named)
{
    const InputFailure& failure = read.input.failure;
    if (const InputPart* foreign = foreign_part(read.parts, failure.cause))
        return conversion_failure(text::foreign_format, foreign_form_reason(foreign->foreign, foreign->path).c_str(),
                                  foreign_form_remedy(foreign->foreign, foreign->path).c_str());
    const char* path = read.failed_part ? read.parts[*read.failed_part].path : inputs_named;
    if (failure.cause == InputError::key_unreadable && !failure.algorithm.empty())
        return key_not_accepted(path, failure.algorithm.c_str());
    return conversion_failure(input_error_line(failure, path).c_str());
}

// Where the new passphrase comes from: from its file, read before anything
// else; else asked twice on the terminal once the inputs are read; else,
// with neither file nor terminal, the inputs' own when that came from a
// file.
enum class NewPassphrase {
    not_needed,     // the key is written unencrypted
    file,           // --new-passphrase-file
    after_reading,  // one of the three below, known once the inputs are read
    terminal,
    inputs,
    unavailable,
};

NewPassphrase new_passphrase_before_reading(const Options& options)
{
    if (options.rule == nullptr)
        return NewPassphrase::not_needed;
    return options.new_passphrase_file != nullptr ? NewPassphrase::file : NewPassphrase::after_reading;
}

// The new passphrase into `phrase`, from where `from` says; the inputs'
// own was put there as they were read.
StepEnd settle_new_passphrase(NewPassphrase from, const Options& options, PassphraseBuffer& phrase)
{
    StepEnd failure;
    switch (from) {
    case NewPassphrase::not_needed:
        return std::nullopt;
    case NewPassphrase::file:
        failure = take_passphrase_file(convert_companion, options.new_passphrase_file, phrase);
        break;
    case NewPassphrase::terminal:
        failure = ask_new_on_terminal(convert_companion, phrase);
        break;
    case NewPassphrase::after_reading:
    case NewPassphrase::unavailable:
        return conversion_failure(text::no_new_passphrase);
    case NewPassphrase::inputs:
        break;
    }
    if (!failure && passphrase_length(phrase.text) == 0)
        return conversion_failure(text::empty_new_passphrase);
    return failure;
}

// Reads the inputs with their passphrase, and settles where a new
// passphrase still to come comes from. The inputs' passphrase is needed no
// more (unless it is to be the new one), nor are what the reading left in
// the vector registers: both go before the new passphrase is asked, which
// may wait on the terminal for long.
InputsRead read_inputs(const Options& options, PassphraseSource& source, NewPassphrase& from,
                       PassphraseBuffer& new_phrase)
{
    // Only the first key that opens with its certificate is used: later
    // ones are not tried.
    InputsRead read = read_input_files(options.inputs, source);
    if (from == NewPassphrase::after_reading)
        from = terminal_available()       ? NewPassphrase::terminal
               : passphrase_known(source) ? NewPassphrase::inputs
                                          : NewPassphrase::unavailable;
    if (from == NewPassphrase::inputs)
        cut_into(source.phrase, new_phrase);
    source.phrase.wipe();
    clear_vector_registers();
    for (const InputPart& part : read.parts)
        if (part.repairs != damage_none)
            report_error(convert_companion,
                         format(text::repaired_format, part.path, damage_description(part.repairs).c_str()));
    return read;
}

// The key the reader took, with its chain, into `credentials`; or why there
// is none.
StepEnd take_credentials(const Options& options, InputsRead& read, Credentials& credentials)
{
    const std::string inputs_named =
        joined(std::vector<std::string>(options.inputs.begin(), options.inputs.end()), " and ");
    if (read.input.failure.failed())
        return read_failure(read, inputs_named.c_str());
    InputKey* taken = key_to_convert(read.input);
    if (taken == nullptr)
        return no_key_taken(read, inputs_named.c_str());
    report_choice(read.input, *taken);
    if (taken->opened_with_cut_passphrase)
        report_error(convert_companion,
                     format(text::cut_passphrase_format, taken->origin.c_str(), passphrase_capacity));
    credentials = chain_of(read, *taken);
    return std::nullopt;
}

// OUTPUT's text composed, checked, and put in place.
StepEnd write_output(const Options& options, const Credentials& credentials, const PassphraseBuffer& phrase)
{
    const BioPtr text_out(BIO_new(BIO_s_mem()));
    if (!text_out)
        return conversion_failure(text::encoding_failed);
    if (StepEnd failure = compose_output(credentials, *credentials.label, options.rule, phrase, text_out.get()))
        return failure;
    return write_safely(options.output, options.force, text_out.get(), phrase, credentials);
}

void report_written(const Options& options, const Credentials& credentials)
{
    const std::size_t count = credentials.certificates.size();
    static_cast<void>(
        std::printf(text::wrote_format, options.output, credentials.algorithm, EVP_PKEY_get_bits(credentials.key.get()),
                    options.rule != nullptr ? options.rule->name : text::unencrypted, count, count == 1 ? "" : "s"));
}

StepEnd convert(const Options& options)
{
    if (conversion_context() == nullptr)
        return conversion_failure(text::no_algorithms);
    const DefaultContext conversion(conversion_context());
    if (options.rule != nullptr && !can_encrypt_with(conversion_context(), *options.rule))
        return conversion_failure(text::cipher_unavailable_format, options.rule->name);
    const auto source = std::make_unique<PassphraseSource>();
    if (StepEnd failure = set_up_passphrase(convert_companion, options.passphrase_file, *source))
        return failure;
    NewPassphrase from = new_passphrase_before_reading(options);
    PassphraseBuffer new_phrase;
    if (from == NewPassphrase::file)
        if (StepEnd failure = settle_new_passphrase(from, options, new_phrase))
            return failure;
    InputsRead read = read_inputs(options, *source, from, new_phrase);
    Credentials credentials;
    if (StepEnd failure = take_credentials(options, read, credentials))
        return failure;
    if (from != NewPassphrase::file)
        if (StepEnd failure = settle_new_passphrase(from, options, new_phrase))
            return failure;
    if (StepEnd failure = write_output(options, credentials, new_phrase))
        return failure;
    report_written(options, credentials);
    return std::nullopt;
}

}  // namespace

int run_convert(int argc, char** argv)
{
    const ErrorQueueClearedOnExit clear_errors;
    Options options;
    const int status = parse_options(argc, argv, options);
    if (status != options_parsed)
        return status;
    if (!options.unencrypted) {
        if (options.cipher == nullptr)
            options.cipher = default_pem_cipher;
        options.rule = find_pem_cipher(options.cipher);
        if (options.rule == nullptr)
            return end_with(convert_companion,
                            Failure{convert_usage_error, format(text::cipher_not_accepted_format, options.cipher,
                                                                accepted_cipher_names().c_str())});
    }
    const PathKind existing = path_kind(options.output);
    if (existing != PathKind::absent && !replaceable(existing))
        return end_with(convert_companion,
                        conversion_failure(text::output_not_replaceable_format, options.output, kind_name(existing)));
    if (!options.force && existing != PathKind::absent)
        return end_with(convert_companion, conversion_failure(text::output_exists_format, options.output));
    if (const StepEnd failure = convert(options))
        return end_with(convert_companion, *failure);
    return convert_succeeded;
}

}  // namespace quorvane

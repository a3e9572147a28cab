// The report as one line of JSON, for a program. The line is written value
// by value, each string escaped on its own: no JSON document is built, whose
// destruction needs memory, so that memory running out while the line is
// made ends as it does elsewhere, with the companions' one line.
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explain_format.h"
#include "explain_json_output.h"
#include "pem_label.h"

namespace quorvane {
namespace {

// The names programs read, each in the order of its enumeration.
struct FindingName {
    // Stored beside the name so that finding_names_in_order can compare it with the entry's index;
    // finding_name looks up by index and does not read it.
    Finding finding;
    const char* name;
};

// These strings are what consuming programs compare against, so renaming one changes the output
// they depend on. Note that object_read is written as "taken".
constexpr FindingName finding_names[] = {
    {Finding::object_read, "taken"},
    {Finding::cannot_open, "cannot_open"},
    {Finding::no_suitable_block, "no_suitable_block"},
    {Finding::refused_block, "refused_block"},
    {Finding::header_too_long, "header_too_long"},
    {Finding::out_of_memory, "out_of_memory"},
    {Finding::encrypted_pkcs8, "encrypted_pkcs8"},
    {Finding::headers_not_accepted, "headers_not_accepted"},
    {Finding::cipher_not_accepted, "cipher_not_accepted"},
    {Finding::pkcs8_with_headers, "pkcs8_with_headers"},
    {Finding::empty_passphrase, "empty_passphrase"},
    {Finding::no_phrase_typed, "no_phrase_typed"},
    {Finding::cipher_unavailable, "cipher_unavailable"},
    {Finding::decryption_failed, "decryption_failed"},
    {Finding::not_decodable, "not_decodable"},
    {Finding::algorithm_not_accepted, "algorithm_not_accepted"},
    {Finding::pkcs8_under_traditional_label, "pkcs8_under_traditional_label"},
    {Finding::curve_not_known, "curve_not_known"},
};

// Runs at compile time: entry i must hold the finding whose value is i, which is what lets
// finding_name index the table without a search.
constexpr bool finding_names_in_order()
{
    for (std::size_t index = 0; index < std::size(finding_names); ++index)
        if (static_cast<std::size_t>(finding_names[index].finding) != index)
            return false;
    // The loop alone would pass a table that stops early; the size test asks for an entry up to
    // curve_not_known.
    return std::size(finding_names) == static_cast<std::size_t>(Finding::curve_not_known) + 1;
}
static_assert(finding_names_in_order(), "one name per finding, in the order of the findings");

// Indexed by ReadingDifference. The null at index 0 reaches the output as JSON null through
// json_string_or_null.
constexpr const char* reading_difference_names[] = {nullptr, "byte_order_mark", "glued_begin_line", "long_base64_line",
                                                    "ctrl_z"};
// Compares the length, not the order, so names and enumeration have to be kept in step by hand.
static_assert(std::size(reading_difference_names) == static_cast<std::size_t>(ReadingDifference::ctrl_z) + 1);

const char* finding_name(Finding finding) { return finding_names[static_cast<std::size_t>(finding)].name; }

const char* reading_difference_name(ReadingDifference difference)
{
    return reading_difference_names[static_cast<std::size_t>(difference)];
}

using Json = nlohmann::json;

// Returns the string with its quotes, on one line, non-ASCII text left as UTF-8. The replace
// handler puts U+FFFD for bytes that are not UTF-8, where the library's default would throw: a
// path in Latin-1 still gives a line.
std::string json_string(const std::string& value)
{
    return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The null is the bare JSON word, without quotes, so a program can tell a missing value from a
// string.
std::string json_string_or_null(const char* value) { return value != nullptr ? json_string(value) : "null"; }

std::string json_bool(bool value) { return value ? "true" : "false"; }

std::string json_strings(const std::vector<std::string>& values)
{
    std::string array = "[";
    for (const std::string& value : values) {
        // More than the opening bracket means that an element is already there and a comma is due:
        // no values give [], two give ["a","b"].
        if (array.size() > 1)
            array += ',';
        array += json_string(value);
    }
    return array + ']';
}

// An object's members, in the order they are added.
struct JsonObject {
    std::string text = "{";

    // The value must already be JSON, as json_string, json_bool or std::to_string return it; only
    // the name is escaped here. Names are not checked for duplicates.
    void add(const char* name, const std::string& value)
    {
        if (text.size() > 1)
            text += ',';
        text += json_string(name);
        text += ':';
        text += value;
    }

    // Returns a closed copy and leaves text open.
    [[nodiscard]] std::string close() const { return text + '}'; }
};

std::string blocks_json(const ExplainReport& report)
{
    std::string blocks = "[";
    for (const ListedBlock& block : report.blocks) {
        const ShownLabel label = shown_label(block.label);
        JsonObject entry;
        entry.add("line", std::to_string(block.line));
        entry.add("label", json_string(label.label));
        entry.add("label_runs_on", json_bool(label.runs_on));
        entry.add("suits", json_string_or_null(role_name(block.suits)));
        // Three outcomes: null for a block without encryption headers, else true or false.
        entry.add("headers_accepted", block.encrypted ? json_bool(block.headers_accepted) : "null");
        // A cipher is named only from headers that were accepted; with refused ones this is null
        // while headers_accepted is false.
        entry.add("cipher", block.encrypted && block.headers_accepted ? json_string(block.cipher) : "null");
        entry.add("cipher_accepted", block.encrypted ? json_bool(block.cipher_accepted) : "null");
        entry.add("decides", json_string_or_null(role_name(block.decides)));
        entry.add("malformed", json_bool(block.malformed));
        if (blocks.size() > 1)
            blocks += ',';
        blocks += entry.close();
    }
    return blocks + ']';
}

}  // namespace

std::string to_json_line(const ExplainReport& report)
{
    JsonObject object;
    object.add("file", json_string(report.file));
    // The member above may have had bytes replaced by json_string, so the path is given a second
    // time as exact_text renders it.
    object.add("file_bytes", json_string(exact_text(report.file)));
    object.add("accepted", json_bool(report.accepted));
    object.add("lines", json_strings(report.lines));
    object.add("reason", json_string(report.reason));
    object.add("reading_difference", json_string_or_null(reading_difference_name(report.reading_difference)));
    object.add("remedy", json_string(report.remedy));
    object.add("key_finding", json_string(finding_name(report.key.finding)));
    // Null says that no certificate read took place, which differs from a read that failed with a
    // finding.
    object.add("certificate_finding",
               report.certificate_read ? json_string(finding_name(report.certificate.finding)) : "null");
    object.add("blocks", blocks_json(report));
    object.add("blocks_not_listed", std::to_string(report.blocks_not_listed));
    object.add("listing_end", json_string(listing_end_name(report.listing_end)));
    object.add("warnings", json_strings(report.warnings));
    object.add("passphrase", json_string(passphrase_name(report.passphrase)));
    object.add("form", json_string_or_null(report.form));
    return object.close();
}

}  // namespace quorvane

// The report as one line of JSON, for a program.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "explain.h"
#include "explain_format.h"
#include "explain_reasons.h"

namespace quorvane {
namespace {

using Json = nlohmann::ordered_json;

Json role_json(BlockRole role)
{
    // role_name() gives null for a block that suits no read, and a JSON string cannot be built
    // from a null pointer, so that case becomes a JSON null.
    const char* name = role_name(role);
    return name != nullptr ? Json(name) : Json(nullptr);
}

Json blocks_json(const ExplainReport& report)
{
    Json blocks = Json::array();
    for (const ListedBlock& block : report.blocks) {
        Json entry;
        entry["line"] = block.line;
        entry["label"] = block.label;
        entry["suits"] = role_json(block.suits);
        // Null means that the question does not arise, as opposed to false: an unencrypted block
        // has no encryption headers or cipher to judge. The cipher's name is null as well when the
        // headers were refused.
        entry["headers_accepted"] = block.encrypted ? Json(block.headers_accepted) : Json(nullptr);
        entry["cipher"] = block.encrypted && block.headers_accepted ? Json(block.cipher) : Json(nullptr);
        entry["cipher_accepted"] = block.encrypted ? Json(block.cipher_accepted) : Json(nullptr);
        entry["decides"] = role_json(block.decides);
        entry["malformed"] = block.malformed;
        blocks.push_back(std::move(entry));
    }
    return blocks;
}

}  // namespace

// The JSON type keeps its members in the order they are assigned, so the statements below also fix
// the order of the output.
std::string to_json_line(const ExplainReport& report)
{
    Json object;
    object["file"] = report.file;
    object["file_bytes"] = exact_text(report.file);
    object["accepted"] = report.accepted;
    object["lines"] = report.lines;
    object["reason"] = report.reason;
    object["remedy"] = report.remedy;
    object["key_finding"] = finding_name(report.key.finding);
    object["certificate_finding"] =
        report.certificate_read ? Json(finding_name(report.certificate.finding)) : Json(nullptr);
    object["blocks"] = blocks_json(report);
    object["blocks_not_listed"] = report.blocks_not_listed;
    object["listing_end"] = listing_end_name(report.listing_end);
    object["warnings"] = report.warnings;
    object["passphrase"] = passphrase_name(report.passphrase);
    object["form"] = report.form != nullptr ? Json(report.form) : Json(nullptr);
    // An indent of -1 keeps everything on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default would throw; "file" can lose bytes that way, while
    // "file_bytes" keeps them in escaped form.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorvane

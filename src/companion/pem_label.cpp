#include "pem_label.h"

namespace quorvane {
namespace {

namespace text {
constexpr char runs_on[] = ", on a BEGIN line that runs on";
}  // namespace text

// Printable ASCII but the hyphen, which, as the space, only separates.
bool is_label_character(char character) { return character >= '!' && character <= '~' && character != '-'; }

}  // namespace

ShownLabel shown_label(const std::string& label)
{
    std::size_t end = 0;
    while (end < label.size()) {
        if (is_label_character(label[end])) {
            ++end;
            continue;
        }
        const bool separates = (label[end] == '-' || label[end] == ' ') && end > 0 && end + 1 < label.size() &&
                               is_label_character(label[end + 1]);
        if (!separates)
            break;
        end += 2;
    }
    return {label.substr(0, end), end < label.size()};
}

std::string label_in_sentence(const std::string& label)
{
    const ShownLabel shown = shown_label(label);
    return shown.runs_on ? shown.label + text::runs_on : shown.label;
}

}  // namespace quorvane

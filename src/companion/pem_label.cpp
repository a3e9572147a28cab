/*
 * Sorts PEM labels by the kind of block they announce and makes them fit to show. label_holds
 * compares the whole label, while label_in_sentence works from the part shown_label keeps and adds
 * words when something was cut off.
 */
#include "pem_label.h"

#include "policy.h"
#include "text_format.h"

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
        // A separator counts only with a label character right after it, and both are then taken
        // in one step. In "A  B" the second space fails this, so "A" is shown and runs_on is set.
        const bool separates = (label[end] == '-' || label[end] == ' ') && end > 0 && end + 1 < label.size() &&
                               is_label_character(label[end + 1]);
        if (!separates)
            break;
        end += 2;
    }
    return {label.substr(0, end), end < label.size()};
}

LabelHolds label_holds(const std::string& label)
{
    static constexpr char key_suffix[] = "PRIVATE KEY";
    constexpr std::size_t suffix_length = sizeof key_suffix - 1;
    if (is_certificate_label(label))
        return LabelHolds::certificate;
    if (label == trusted_certificate_label)
        return LabelHolds::trusted_certificate;
    if (label == pkcs7_label)
        return LabelHolds::pkcs7;
    if (label == pkcs12_label)
        return LabelHolds::pkcs12;
    // The size is tested first: for a label under 11 characters the subtraction would wrap and
    // compare would throw.
    const bool key =
        label.size() >= suffix_length && label.compare(label.size() - suffix_length, suffix_length, key_suffix) == 0;
    return key ? LabelHolds::key : LabelHolds::other;
}

std::string blanked_label(std::string label)
{
    // The cast keeps bytes from 0x80 up, negative where char is signed, from being blanked as
    // control characters.
    for (char& byte : label)
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F)
            byte = ' ';
    return label;
}

std::string label_in_sentence(const std::string& label)
{
    const ShownLabel shown = shown_label(label);
    return shown.runs_on ? shown.label + text::runs_on : shown.label;
}

}  // namespace quorvane

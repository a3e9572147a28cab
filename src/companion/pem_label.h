// A PEM label as the companions show it. A BEGIN line that runs on (its
// line ends turned into spaces, as pasted into a form field, or CR alone)
// reads as a label that holds the block's data, for an unencrypted key the
// key itself: the label shown ends at its first character that cannot be in
// a label (a label is printable ASCII, a hyphen or a space only between two
// other characters), and says that the line runs on.
#pragma once

#include <string>

namespace quorvane {

struct ShownLabel {
    std::string label;
    bool runs_on = false;
};

ShownLabel shown_label(const std::string& label);

// The label as a sentence names it: "PRIVATE KEY", or "PRIVATE KEY, on a
// BEGIN line that runs on".
std::string label_in_sentence(const std::string& label);

}  // namespace quorvane

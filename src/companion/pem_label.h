// A PEM label as the companions show it. A BEGIN line that runs on (its
// line ends turned into spaces, as pasted into a form field, or CR alone)
// reads as a label that holds the block's data, for an unencrypted key the
// key itself: the label shown ends at its first character that cannot be in
// a label (a label is printable ASCII, a hyphen or a space only between two
// other characters), and says that the line runs on.
//
// Also what a label says a block holds, as the input reader reads it, and
// the label as OpenSSL's reader gives it.
#pragma once

#include <string>

namespace quorvane {

inline constexpr char pkcs7_label[] = "PKCS7";
inline constexpr char pkcs12_label[] = "PKCS12";

enum class LabelHolds {
    other,                // passed over
    key,                  // a private key: any label that ends in "PRIVATE KEY"
    certificate,          // a label the checker takes a certificate from
    trusted_certificate,  // TRUSTED CERTIFICATE, OpenSSL's certificate with its trust settings
    pkcs7,                // a PKCS#7 bundle
    pkcs12,               // an armoured PKCS#12
};

LabelHolds label_holds(const std::string& label);

// The label as OpenSSL's reader gives it: its control characters blanked.
std::string blanked_label(std::string label);

struct ShownLabel {
    std::string label;
    bool runs_on = false;
};

ShownLabel shown_label(const std::string& label);

// The label as a sentence names it: "PRIVATE KEY", or "PRIVATE KEY, on a
// BEGIN line that runs on".
std::string label_in_sentence(const std::string& label);

}  // namespace quorvane

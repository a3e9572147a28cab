// A Kubernetes Secret in YAML: the base64 entries under `data` read where
// they are written as kubectl writes them, and nothing read from any other
// text.
#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "input_reader_yaml.h"

namespace quorvane {
namespace {

// Base64 of "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n".
const std::string certificate_base64 =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkFBQUEKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo=";
const std::string head = "apiVersion: v1\nkind: Secret\ntype: kubernetes.io/tls\n";
// Two of the four entries carry the certificate block, so a successful read gives 2; the other two
// must be passed over without failing the read.
const std::string kubectl_data = "data:\n  ca.crt: \"\"\n  tls.crt: " + certificate_base64 +
                                 "\n  tls.key: " + certificate_base64 + "\n  token: c2VjcmV0\n";

// `count` entries under `data`, none of them PEM text: each is passed
// over, and the certificate after them still found.
std::string many_entries(int count)
{
    // The numbered names keep the keys distinct, and each value is eight characters of the base64
    // alphabet, so an entry is passed over for its content and not for bad encoding.
    std::string entries = "data:\n";
    for (int entry = 0; entry < count; ++entry)
        entries += "  k" + std::to_string(entry) + ": abcdefgh\n";
    return entries;
}

struct YamlCase {
    const char* name;
    std::string text;
    // Also sets the expected return value: any count above 0 means the call must return true.
    std::size_t blocks;  // 0: not read
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name and not
// its text, which in one case runs to 20,000 lines.
std::ostream& operator<<(std::ostream& out, const YamlCase& c) { return out << c.name; }

class KubernetesSecretYaml : public ::testing::TestWithParam<YamlCase> {};

TEST_P(KubernetesSecretYaml, ReadsOnlyKubectlsForm)
{
    const YamlCase& c = GetParam();
    WipedBytes pem;
    const bool read =
        unwrap_kubernetes_secret_yaml(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), pem);
    const std::string text(pem.bytes.begin(), pem.bytes.end());
    EXPECT_EQ(read, c.blocks > 0);
    std::size_t blocks = 0;
    // Counts opening lines only, as the closing ones say END; starting again at `at + 1` keeps the
    // search from finding the same block forever.
    for (std::size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, c.blocks) << text;
}

// Several refused texts contain a complete, well-formed `data` map, so finding the entries is not
// enough: the broken line after it, the wrong kind or the 65 nested brackets must turn down the
// whole text. In the last-applied case the annotation repeats an entry inside a block of text, and
// the count stays 2, not 3, since only the real `data` map is read. That case also puts `data`
// before `kind`, so the order of the keys must not matter.
INSTANTIATE_TEST_SUITE_P(
    Texts, KubernetesSecretYaml,
    ::testing::Values(
        YamlCase{"as_kubectl_prints_it", head + kubectl_data, 2},
        YamlCase{"after_a_byte_order_mark", "\xEF\xBB\xBF" + head + kubectl_data, 2},
        YamlCase{
            "with_the_last_applied_configuration",
            "apiVersion: v1\n" + kubectl_data +
                "kind: Secret\nmetadata:\n  annotations:\n    kubectl.kubernetes.io/last-applied-configuration: |\n"
                "      {\"data\":{\"tls.crt\":\"" +
                certificate_base64 + "\"}}\n  name: example\n",
            2},
        YamlCase{"entries_quoted", head + "data:\n  tls.crt: \"" + certificate_base64 + "\"\n", 0},
        YamlCase{"entry_folded", head + "data:\n  tls.crt: >\n    " + certificate_base64 + "\n", 0},
        YamlCase{"not_a_secret", "kind: ConfigMap\n" + kubectl_data, 0},
        YamlCase{"data_not_a_map", head + "data:\n  - " + certificate_base64 + "\n", 0},
        YamlCase{"not_yaml", head + kubectl_data + "  [unclosed: {\n", 0},
        YamlCase{"nested_past_any_depth", head + std::string(100000, '[') + "\n", 0},
        YamlCase{"flow_nested_past_any_secret",
                 head + "x: " + std::string(65, '[') + std::string(65, ']') + "\n" + kubectl_data, 0},
        YamlCase{"thousands_of_entries", head + many_entries(20000) + "  tls.crt: " + certificate_base64 + "\n", 1}));

}  // namespace
}  // namespace quorvane

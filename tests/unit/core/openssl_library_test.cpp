#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "credentials.h"
#include "driver.h"
#include "fixtures.h"
#include "openssl_library.h"

namespace quorvane {
namespace {

using test::fixture;

void no_wait(unsigned) {}

const char* const configuration_loading_legacy = R"(openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
)";

const char* const configuration_enabling_no_provider = R"(openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
null = null_sect
[null_sect]
activate = 1
)";

const char* const broken_configuration = "openssl_conf = openssl_init\n[openssl_init\nproviders = nowhere\n";

// A module the library would load, as a shared library that ends the
// process as it loads: the tool never reads a configuration file.
const char* const configuration_naming_a_module =
    "openssl_conf = openssl_init\n[openssl_init]\n"
    "ending = ending_sect\n[ending_sect]\npath = " QUORVANE_CONFIG_MODULE "\n";

struct EnvironmentCase {
    const char* file;
    const char* variable;
    const char* value;  // a configuration's text for OPENSSL_CONF, nullptr for an empty folder
    int status;
};

std::ostream& operator<<(std::ostream& out, const EnvironmentCase& c) { return out << c.variable << " " << c.file; }

// A configuration file, or an empty folder, for the variable to point at.
std::filesystem::path prepare_value(const EnvironmentCase& c)
{
    // Named after the test, not the process: the case's own process makes it again.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& character : name)
        if (character == '/')
            character = '-';
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("quorvane-" + name);
    std::filesystem::remove_all(path);
    if (c.value == nullptr)
        std::filesystem::create_directory(path);
    else
        std::ofstream(path) << c.value;
    return path;
}

// The library reads its environment once, when it is first prepared: each
// case runs in a process of its own, started afresh.
class Environment : public ::testing::TestWithParam<EnvironmentCase> {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const EnvironmentCase environment_cases[] = {
    {"rsa-bf-cbc.pem", "OPENSSL_CONF", configuration_loading_legacy, 1},
    {"rsa-cast5-cbc.pem", "OPENSSL_CONF", configuration_loading_legacy, 1},
    {"rsa-des-cbc.pem", "OPENSSL_CONF", configuration_loading_legacy, 0},
    {"rsa-aes-256-cbc.pem", "OPENSSL_CONF", broken_configuration, 0},
    {"rsa-des-cbc.pem", "OPENSSL_CONF", broken_configuration, 0},
    {"rsa-aes-256-cbc.pem", "OPENSSL_CONF", configuration_naming_a_module, 0},
    {"rsa-aes-256-cbc.pem", "OPENSSL_CONF", configuration_enabling_no_provider, 0},
    {"rsa-rc4.pem", "OPENSSL_CONF", configuration_enabling_no_provider, 0},
    {"rsa-des-cbc.pem", "OPENSSL_MODULES", nullptr, 0},
    {"rsa-rc2-cbc.pem", "OPENSSL_MODULES", nullptr, 0},
};

TEST_P(Environment, DoesNotChangeTheVerdict)
{
    const EnvironmentCase& c = GetParam();
    std::string program = "Quorvane";
    std::string certfile = fixture(c.file);
    std::string passphrase = test::passphrase;
    char* argv[] = {program.data(), certfile.data(), passphrase.data(), nullptr};
    const std::filesystem::path value = prepare_value(c);
    EXPECT_EXIT(
        {
            ::setenv(c.variable, value.c_str(), 1);
            std::exit(run_check(3, argv, no_wait));
        },
        ::testing::ExitedWithCode(c.status), "");
    std::filesystem::remove_all(value);
}

INSTANTIATE_TEST_SUITE_P(Variables, Environment, ::testing::ValuesIn(environment_cases));

struct LegacyCase {
    const char* file;
    bool opens;
    bool loads_legacy_provider;
};

std::ostream& operator<<(std::ostream& out, const LegacyCase& c) { return out << c.file; }

class LegacyProvider : public ::testing::TestWithParam<LegacyCase> {
  protected:
    static void SetUpTestSuite() { initialise_library(); }
};

const LegacyCase legacy_cases[] = {
    {"rsa-plain.pem", true, false},        {"rsa-aes-128-cbc.pem", true, false}, {"rsa-aes-256-cbc.pem", true, false},
    {"rsa-des-ede3-cbc.pem", true, false}, {"rsa-bf-cbc.pem", false, false},     {"rsa-des-cbc.pem", true, true},
    {"rsa-rc2-cbc.pem", true, true},       {"rsa-rc4.pem", true, true},
};

// The exit status of the process that reads the key: what came of the read.
int read_outcome(bool opened, bool legacy_loaded) { return (opened ? 1 : 0) + (legacy_loaded ? 2 : 0); }

// Whether OpenSSL's legacy provider module is mapped into this process: it
// stays mapped once loaded.
bool legacy_module_mapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= 10 && line.compare(line.size() - 10, 10, "/legacy.so") == 0)
            return true;
    return false;
}

// The provider stays loaded once loaded, so each read runs in a fresh
// process (the death test runs this binary again for it), whatever read
// this process did before.
TEST_P(LegacyProvider, IsLoadedOnlyForTheCiphersThatNeedIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LegacyCase& c = GetParam();
    EXPECT_EXIT(
        {
            initialise_library();
            ReadReport report;
            const bool opened = static_cast<bool>(load_private_key(fixture(c.file).c_str(), test::passphrase, report));
            std::_Exit(read_outcome(opened, legacy_module_mapped()));
        },
        ::testing::ExitedWithCode(read_outcome(c.opens, c.loads_legacy_provider)), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LegacyProvider, ::testing::ValuesIn(legacy_cases));

// OpenSSL's allocations go through the tool's wiping functions, which keep
// the library's own rules: nothing for a size of zero, and a reallocation to
// zero frees. Only a process that has allocated nothing yet takes them, so
// the check runs in a fresh one.
TEST(WipingAllocator, KeepsOpenSslsRulesForASizeOfZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            initialise_library();
            void* nothing = OPENSSL_malloc(0);
            void* some = OPENSSL_malloc(16);
            void* moved = OPENSSL_realloc(some, 0);
            std::_Exit(nothing == nullptr && some != nullptr && moved == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane

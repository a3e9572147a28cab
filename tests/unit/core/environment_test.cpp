#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "driver.h"
#include "fixtures.h"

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

}  // namespace
}  // namespace quorvane

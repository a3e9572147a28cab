// A test with a folder of its own, removed with all it holds when the test
// ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorvane::test {

class FolderTest : public ::testing::Test {
  protected:
    // A threadsafe death test's child runs the test again from its start and
    // ends before TearDown: its folder is made inside the running test's
    // one, named to it through the environment, which TearDown removes whole.
    // The test's own files are one level down, apart from the children's.
    void SetUp() override
    {
        const char* running = std::getenv(running_test_variable);
        if (running != nullptr) {
            std::string pattern = std::string(running) + "/death-test-child-XXXXXX";
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            folder = pattern;
            return;
        }
        std::string pattern = ::testing::TempDir() + "quorvane-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        test_root = pattern;
        folder = test_root + "/files";
        std::error_code failed;
        ASSERT_TRUE(std::filesystem::create_directory(folder, failed)) << failed.message();
        ASSERT_EQ(setenv(running_test_variable, test_root.c_str(), 1), 0);
    }

    void TearDown() override
    {
        if (test_root.empty())
            return;
        unsetenv(running_test_variable);
        std::error_code ignored;
        std::filesystem::remove_all(test_root, ignored);
    }

    [[nodiscard]] std::string path(const std::string& name) const { return folder + "/" + name; }

    [[nodiscard]] bool is_death_test_child() const { return test_root.empty(); }

    std::string folder;

  private:
    static constexpr const char* running_test_variable = "QUORVANE_RUNNING_FOLDER_TEST";
    std::string test_root;  // empty in a death test's child
};

}  // namespace quorvane::test

#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

// A test with a fresh directory under the system's temporary directory, `root_`, removed with its
// contents afterwards. A fixture that does more at its start and end calls these first and last.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "tandrel-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
};

// The demo installation (demogen) in a fresh temporary folder, for the end-to-end runs
// of the built program on it; the folder is removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tools/demogen/demogen.h"

namespace e2e {

class DemoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "trksetup-demo-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work = pattern;
        demogen::Options options;
        options.out = work / "demo";
        std::string error;
        ASSERT_TRUE(demogen::Generate(options, error)) << error;
        demoC = options.out / "c";
        demoScript = (options.out / "script.txt").string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }

    std::filesystem::path work;   // the temporary folder
    std::filesystem::path demoC;  // work/demo/c, the demo's C: drive
    std::string demoScript;       // its scripted user, who keeps the three options
};

}  // namespace e2e

// Shared set-up of the kernel tests: hooks disarmed around each test, and
// every test must give back what it allocated.
#pragma once

#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <vector>

#include "temp_files.h"

namespace pxkrntest {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        KrnTestReset();
        liveAtStart_ = KrnTestLiveAllocations();
        openAtStart_ = KrnTestOpenFiles();
    }
    void TearDown() override {
        KrnTestReset();
        EXPECT_EQ(KrnTestLiveAllocations(), liveAtStart_) << "kernel blocks leaked";
        EXPECT_EQ(KrnTestOpenFiles(), openAtStart_) << "file handles leaked";
        for (const std::string& p : paths_) unlink(p.c_str());
    }

    // A fresh path in the temporary directory, removed after the test.
    std::string tempPath(const char* stem) {
        std::string p = pxtest::tempPath(stem, "");
        paths_.push_back(p);
        return p;
    }

private:
    int64_t liveAtStart_ = 0;
    int32_t openAtStart_ = 0;
    std::vector<std::string> paths_;
};

}  // namespace pxkrntest

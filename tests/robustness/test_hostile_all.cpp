// Every hostile file of tests/hostile (each named for its fault) through
// every entry point: fltInfo with and without layer requests, fltLoad of the
// composite at the form fltInfo reports and at other depths and widths, and
// fltLoad of its layers. Each call ends in a result code, with every block
// and file given back and rows in order.
#include <gtest/gtest.h>

#include <iostream>

#include "corpus.h"
#include "robust_harness.h"

namespace robust {
namespace {

TEST(HostileFiles, EveryFileThroughEveryEntryPoint) {
    const std::vector<std::string> files = pxtest::psdFilesIn(std::string(PXTEST_SOURCE_DIR) + "/hostile");
    ASSERT_FALSE(files.empty());
    int64_t calls = 0;
    for (const std::string& path : files) {
        Plan plan;
        plan.otherForms = true;
        plan.maxLayers = 4;
        EXPECT_EQ(everyEntryPoint(path, plan, calls), "") << path;
    }
    std::cout << "[ hostile  ] " << files.size() << " files, " << calls << " calls\n";
}

}  // namespace
}  // namespace robust

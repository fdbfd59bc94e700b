// Fault injection over corpus files of every colour mode: each allocation,
// read and seek of a load fails in turn. The load must end with that
// failure's result, deliver rows only in order and never after it, and give
// back the file and every block (the colour converter's included).
#include <gtest/gtest.h>
#include <px/kernel_testing.h>

#include <iostream>

#include "corpus.h"
#include "load_host.h"
#include "psd_builder.h"

using namespace pxtest;

namespace {

const char* const kFiles[] = {
    "psd-tools__colormodes__4x4_1bit_bitmap.psd",
    "ag-psd__read__bitmap-rle__src.psd",
    "psd-tools__colormodes__4x4_8bit_grayscale.psd",
    "psd-tools__descriptors__stroke-color-descriptors-gray.psd",
    "psd-tools__colormodes__4x4_16bit_grayscale.psd",
    "psd-tools__colormodes__4x4_8bit_duotone.psd",
    "psd-tools__colormodes__4x4_8bit_index_color.psd",
    "psd-tools__colormodes__4x4_8bit_rgb.psd",
    "psd-tools__1layer.psd",
    "psd-tools__colormodes__4x4_8bit_rgba.psd",
    "ag-psd__layer-mask__src.psd",
    "psd-tools__colormodes__4x4_16bit_rgb.psd",
    "psd-tools__colormodes__4x4_8bit_cmyk.psd",
    "psd-tools__colormodes__4x4_16bit_cmyk.psd",
    "psd-tools__colormodes__4x4_8bit_lab.psd",
    "psd-tools__colormodes__4x4_16bit_lab.psd",
};

struct Op {
    KrnTestOp op;
    const char* name;
    int32_t result;  // what a failure of this operation ends the load with
};

const Op kOps[] = {
    {KRN_TEST_ALLOC, "allocation", RC_NO_MEMORY},
    {KRN_TEST_READ, "read", RC_READ_FAILED},
    // A failed seek is a read from the wrong place; only the seek to the
    // palette of an indexed file has a result of its own.
    {KRN_TEST_SEEK, "seek", RC_READ_FAILED},
};

BitmapHandle targetFor(const nlohmann::json& entry) {
    const auto& info = entry["expected_info"];
    return makeTarget(info["width"].get<int32_t>(), info["height"].get<int32_t>(), info["bitsPerPixel"].get<int32_t>());
}

const nlohmann::json* findEntry(const std::string& name) {
    static const std::vector<nlohmann::json> files = corpusFiles();
    for (const auto& e : files)
        if (e["file"] == name) return &e;
    return nullptr;
}

bool rowsInOrder(const LoadOutcome& out) {
    for (size_t i = 0; i < out.rows.size(); ++i)
        if (out.rows[i].index != static_cast<int32_t>(i)) return false;
    return true;
}

class LoadFaults : public testing::TestWithParam<const char*> {};

TEST_P(LoadFaults, EveryFailureIsReportedAndReleased) {
    PXTEST_REQUIRE_CORPUS();
    const nlohmann::json* entry = findEntry(GetParam());
    ASSERT_NE(entry, nullptr);
    const std::string path = corpusPath(GetParam());
    const BitmapHandle target = targetFor(*entry);
    const bool indexed = (*entry)["header"]["mode"] == 2;

    int64_t injected = 0;
    for (const Op& op : kOps) {
        KrnTestReset();
        ASSERT_EQ(runLoad(path, target).result, RC_SUCCESS);
        const int64_t calls = KrnTestCallCount(op.op);
        ASSERT_GT(calls, 0) << op.name;
        int seekFailures = 0;
        injected += 2 * calls;
        for (int64_t n = 1; n <= calls; ++n) {
            for (int32_t persistent : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << op.name << " " << n << " of " << calls << (persistent ? " and all later" : ""));
                LeakCheck leaks;
                KrnTestReset();
                KrnTestFailAt(op.op, n, persistent);
                LoadOutcome out = runLoad(path, target);
                KrnTestReset();
                if (indexed && out.result == RC_SEEK_FAILED) {
                    seekFailures += op.op == KRN_TEST_SEEK && !persistent;
                } else {
                    EXPECT_EQ(out.result, op.result);
                }
                EXPECT_LT(out.rows.size(), static_cast<size_t>(target.height));
                EXPECT_TRUE(rowsInOrder(out));
                EXPECT_TRUE(leaks.clean()) << leaks.report();
            }
        }
        if (indexed && op.op == KRN_TEST_SEEK) {
            EXPECT_EQ(seekFailures, 1) << "the palette seek";
        }
        KrnTestReset();
        KrnTestFailAt(op.op, calls + 1, 0);
        EXPECT_EQ(runLoad(path, target).result, RC_SUCCESS) << op.name << ": all calls were counted";
        KrnTestReset();
    }
    std::cout << "[ faults   ] " << GetParam() << ": " << injected << " failing loads\n";
}

INSTANTIATE_TEST_SUITE_P(Corpus, LoadFaults, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<const char*>& tested) {
                             std::string n = tested.param;
                             n = n.substr(0, n.size() - 4);
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace

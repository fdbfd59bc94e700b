// fltInfo under failing kernel services, on hostile files and on every
// prefix of real files: always a result code of the table, never a crash,
// and every block it took given back.
#include <gtest/gtest.h>
#include <px/kernel_testing.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "info_harness.h"

namespace pxtest {
namespace {

bool sameOutcome(const InfoCall& a, const InfoCall& b) {
    return a.result == b.result && std::memcmp(&a.info, &b.info, sizeof a.info) == 0 &&
           std::memcmp(&a.layer, &b.layer, sizeof a.layer) == 0;
}

// Corpus files with resources, layers (one with masks) and colour-mode data.
struct FaultFile {
    const char* name;
    std::optional<int32_t> layer;
};
const FaultFile kFaultFiles[] = {
    {"psd-tools__2layers.psd", std::nullopt},   {"psd-tools__2layers.psd", 1},
    {"ag-psd__read__fill-opacity__src.psd", 2}, {"psd-tools__layer_mask_data.psd", std::nullopt},
    {"psd-tools__layer_mask_data.psd", 3},      {"psd-tools__colormodes__4x4_8bit_index_color.psd", std::nullopt},
};

// Fails the n-th call of op for n = 1, 2, ... until a call runs without
// meeting the fault; that call must match the clean run. Counts the calls
// that met their fault.
void sweep(const std::string& path, std::optional<int32_t> layer, KrnTestOp op, int64_t& faulted) {
    InfoCall clean = infoOfPath(path, layer);
    ASSERT_EQ(clean.result, RC_SUCCESS);
    for (int64_t n = 1;; ++n, ++faulted) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        OpenedFile file(path);
        ASSERT_GE(file.handle(), 0);
        int64_t live = KrnTestLiveAllocations();
        KrnTestReset();
        KrnTestFailAt(op, n, 0);
        InfoCall call = callInfo(file.handle(), layer);
        bool met = KrnTestCallCount(op) >= n;
        KrnTestReset();
        EXPECT_EQ(KrnTestLiveAllocations(), live);
        if (!met) {
            EXPECT_TRUE(sameOutcome(call, clean));
            return;
        }
        switch (op) {
            case KRN_TEST_READ: EXPECT_EQ(call.result, RC_READ_FAILED); break;
            case KRN_TEST_ALLOC: EXPECT_EQ(call.result, RC_NO_MEMORY); break;
            default:
                EXPECT_TRUE(isTableCode(call.result)) << call.result;
                if (call.result == RC_SUCCESS) {
                    EXPECT_TRUE(sameOutcome(call, clean));
                }
        }
        ASSERT_LT(n, 100000) << "the call never got past the fault";
    }
}

TEST(InfoFaults, EachFailingServiceCall) {
    PXTEST_REQUIRE_CORPUS();
    int64_t faulted[KRN_TEST_OP_COUNT] = {};
    for (const FaultFile& f : kFaultFiles) {
        for (KrnTestOp op : {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK}) {
            SCOPED_TRACE(std::string(f.name) + (f.layer ? " layer request" : "") + " op " + std::to_string(op));
            sweep(corpusPath(f.name), f.layer, op, faulted[op]);
        }
    }
    std::printf("[ faults   ] calls with a failed allocation %lld, read %lld, seek %lld\n",
                static_cast<long long>(faulted[KRN_TEST_ALLOC]), static_cast<long long>(faulted[KRN_TEST_READ]),
                static_cast<long long>(faulted[KRN_TEST_SEEK]));
}

TEST(InfoFaults, ShortReads) {
    PXTEST_REQUIRE_CORPUS();
    for (const FaultFile& f : kFaultFiles) {
        std::string path = corpusPath(f.name);
        InfoCall clean = infoOfPath(path, f.layer);
        for (int32_t limit : {1, 2, 3, 4, 5, 16, 29, 30, 31}) {
            SCOPED_TRACE(std::string(f.name) + " reads of at most " + std::to_string(limit));
            OpenedFile file(path);
            int64_t live = KrnTestLiveAllocations();
            KrnTestReset();
            KrnTestShortReads(limit);
            InfoCall call = callInfo(file.handle(), f.layer);
            KrnTestReset();
            EXPECT_EQ(KrnTestLiveAllocations(), live);
            if (call.result == RC_SUCCESS) {
                EXPECT_TRUE(sameOutcome(call, clean));
            } else {
                EXPECT_EQ(call.result, RC_READ_FAILED);
            }
            if (limit >= 30) {
                EXPECT_TRUE(sameOutcome(call, clean)) << "no read is longer";
            }
        }
    }
}

struct Outcome {
    int32_t plain, layerRequest;  // without and with a request for layer 0
};

const std::map<std::string, Outcome> kHostileOutcomes = {
    {"zero-length.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"header-only-29-bytes.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-resource-length-past-end.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-negative-resource-section.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-resource-negative-data-size.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-resource-name-past-section.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-resource-section-11-bytes.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-colour-mode-length-4gib.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-layer-section-length-4gib.psd", {RC_READ_FAILED, RC_READ_FAILED}},
    {"info-layer-count-huge-truncated.psd", {RC_SUCCESS, RC_READ_FAILED}},
    {"info-layer-count-negative-max-truncated.psd", {RC_SUCCESS, RC_READ_FAILED}},
    {"info-layer-extra-length-4gib.psd", {RC_SUCCESS, RC_READ_FAILED}},
    {"info-layer-channel-count-65535.psd", {RC_SUCCESS, RC_READ_FAILED}},
    {"info-layer-rect-extremes.psd", {RC_SUCCESS, RC_SUCCESS}},
};

// Runs fltInfo without and with a layer request; checks codes and leaks.
Outcome runChecked(const std::string& path) {
    Outcome out{};
    for (bool request : {false, true}) {
        int64_t live = KrnTestLiveAllocations();
        InfoCall call = infoOfPath(path, request ? std::optional<int32_t>(0) : std::nullopt);
        EXPECT_TRUE(isTableCode(call.result)) << path << ": " << call.result;
        EXPECT_EQ(KrnTestLiveAllocations(), live) << path;
        (request ? out.layerRequest : out.plain) = call.result;
    }
    return out;
}

TEST(InfoHostile, EveryHostileFileGetsAResultCode) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(PXTEST_SOURCE_DIR) / "hostile";
    size_t seen = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".psd") continue;
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        Outcome out = runChecked(entry.path().string());
        auto expected = kHostileOutcomes.find(name);
        if (expected == kHostileOutcomes.end()) continue;  // another reader's case
        ++seen;
        EXPECT_EQ(out.plain, expected->second.plain);
        EXPECT_EQ(out.layerRequest, expected->second.layerRequest);
    }
    EXPECT_EQ(seen, kHostileOutcomes.size()) << "a hostile file is missing from " << dir;
}

TEST(InfoHostile, HugeStoredCountReportsItsLayers) {
    std::string path = std::string(PXTEST_SOURCE_DIR) + "/hostile/info-layer-count-huge-truncated.psd";
    InfoCall call = infoOfPath(path);
    ASSERT_EQ(call.result, RC_SUCCESS);
    EXPECT_EQ(call.info.layerCount, 32767);
}

TEST(InfoHostile, EveryPrefixOfRealFiles) {
    PXTEST_REQUIRE_CORPUS();
    for (const char* name : {"psd-tools__2layers.psd", "ag-psd__read__fill-opacity__src.psd"}) {
        SCOPED_TRACE(name);
        Bytes whole = readFile(corpusPath(name));
        ASSERT_FALSE(whole.empty());
        TempFile file(whole, "prefix");
        // From the whole file down to nothing, cutting one byte at a time.
        for (size_t length = whole.size() + 1; length-- > 0;) {
            ASSERT_EQ(truncate(file.path().c_str(), static_cast<off_t>(length)), 0);
            Outcome out = runChecked(file.path());
            if (length == whole.size()) {
                EXPECT_EQ(out.plain, RC_SUCCESS);
                EXPECT_EQ(out.layerRequest, RC_SUCCESS);
            }
            if (HasFailure()) {
                ADD_FAILURE() << "first failing prefix: " << length << " bytes";
                break;
            }
        }
    }
}

}  // namespace
}  // namespace pxtest

// fltInfo over the shared corpus: every file gives the manifest's
// expected_info, field by field, and every layer request gives the layer's
// size and position. Fields the manifest does not list stay as the host
// gave them.
#include <gtest/gtest.h>
#include <px/results.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"
#include "info_harness.h"

namespace pxtest {
namespace {

using nlohmann::json;

// Compares one int field with the manifest, or with the sentinel when the
// manifest leaves it out. Returns whether it matched.
bool checkField(const json& expected, const char* name, int64_t actual, const std::string& file) {
    int64_t want = expected.contains(name) ? expected[name].get<int64_t>() : kSentinel;
    EXPECT_EQ(actual, want) << file << ": " << name;
    return actual == want;
}

bool checkComposite(const json& e, const InfoCall& call, const std::string& file) {
    const FileInfo& info = call.info;
    bool ok = true;
    ok &= checkField(e, "format", info.format, file);
    ok &= checkField(e, "width", info.width, file);
    ok &= checkField(e, "height", info.height, file);
    ok &= checkField(e, "bitsPerPixel", info.bitsPerPixel, file);
    ok &= checkField(e, "pageCount", info.pageCount, file);
    ok &= checkField(e, "pixelOrder", info.pixelOrder, file);
    ok &= checkField(e, "infoFlags", info.infoFlags, file);
    ok &= checkField(e, "xResolution", info.xResolution, file);
    ok &= checkField(e, "yResolution", info.yResolution, file);
    ok &= checkField(e, "layerCount", info.layerCount, file);
    int64_t size = e.contains("sizeInBytes") ? e["sizeInBytes"].get<int64_t>() : static_cast<uint32_t>(kSentinel);
    EXPECT_EQ(info.sizeInBytes, size) << file << ": sizeInBytes";
    ok &= info.sizeInBytes == size;
    bool compressed = e.value("compressed", false);
    if (compressed) {
        EXPECT_EQ(e["compressionName"].get<std::string>(), "Run Length");
        EXPECT_TRUE(holdsRunLengthName(info)) << file;
        ok &= holdsRunLengthName(info);
    } else {
        bool untouched = writtenFields(info).count("compressionName") == 0;
        EXPECT_TRUE(untouched) << file << ": compressionName";
        ok &= untouched;
    }
    return ok;
}

bool checkLayer(const json& e, const json& layer, const InfoCall& call, const std::string& file) {
    std::string what = file + " layer " + std::to_string(layer["index"].get<int>());
    bool ok = call.result == RC_SUCCESS;
    EXPECT_EQ(call.result, RC_SUCCESS) << what;
    ok &= checkField(layer, "width", call.info.width, what);
    ok &= checkField(layer, "height", call.info.height, what);
    ok &= checkField(layer, "top", call.layer.top, what);
    ok &= checkField(layer, "left", call.layer.left, what);
    ok &= call.info.sizeInBytes == layer["sizeInBytes"].get<uint32_t>();
    EXPECT_EQ(call.info.sizeInBytes, layer["sizeInBytes"].get<uint32_t>()) << what;
    ok &= checkField(e, "layerCount", call.info.layerCount, what);
    ok &= checkField(e, "bitsPerPixel", call.info.bitsPerPixel, what);
    return ok;
}

// The manifest predicts 0 layers for files whose records sit only in an
// 'Lr16' or 'Lr32' block; those records are read now.
json withLayerBlockCount(const json& entry) {
    json e = entry["expected_info"];
    if (entry.value("layers_in", json()).is_string())
        e["layerCount"] = std::abs(entry["layer_count_stored"].get<int>());
    return e;
}

TEST(InfoCorpus, EveryFileGivesItsExpectedInfo) {
    PXTEST_REQUIRE_CORPUS();
    int files = 0, passing = 0, layerRequests = 0, layersPassing = 0;
    for (const json& entry : corpusFiles()) {
        std::string name = entry["file"].get<std::string>();
        const json e = withLayerBlockCount(entry);
        std::string path = corpusPath(name);
        ++files;
        InfoCall call = infoOfPath(path);
        std::string want = e["result"].get<std::string>();
        const char* got = pxResultName(call.result);
        EXPECT_EQ(got ? std::string(got) : std::to_string(call.result), want) << name;
        bool ok = (got && want == got) && checkComposite(e, call, name);
        // Past the count a request for a layer that does not exist changes nothing.
        if (call.result == RC_SUCCESS) {
            InfoCall beyond = infoOfPath(path, call.info.layerCount);
            ok &= beyond.result == RC_SUCCESS && checkComposite(e, beyond, name);
        }
        for (const json& layer : e.value("layers", json::array())) {
            ++layerRequests;
            InfoCall request = infoOfPath(path, layer["index"].get<int32_t>());
            bool layerOk = checkLayer(e, layer, request, name);
            layersPassing += layerOk;
            ok &= layerOk;
        }
        passing += ok;
    }
    std::printf("[ corpus   ] %d files checked, %d passing; %d layer requests checked, %d passing\n", files, passing,
                layerRequests, layersPassing);
    EXPECT_EQ(files, static_cast<int>(corpusManifest()["count"].get<int>()));
    EXPECT_EQ(passing, files);
    EXPECT_EQ(layersPassing, layerRequests);
}

}  // namespace
}  // namespace pxtest

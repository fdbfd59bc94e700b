// Every real document with an embedded profile (PXPSD_WILD): the conversion
// of its stored colours equals an independent one (profile_oracle.py:
// psd-tools' decode, Pillow's ImageCms with the same profile and intent,
// evaluated exactly) within one level at 8 bits, on the optimised path and
// the exact one, and the profile's name is the one Pillow reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "color/srgb.h"
#include "profiles.h"

namespace {

using pxpsd::SrgbTransform;
using pxtest::Bytes;

std::string wildDir() {
    const char* dir = std::getenv("PXPSD_WILD");
    return dir != nullptr ? dir : "";
}

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Oracle {
    bool usable = false;
    Bytes samples, reference;
    std::string description;
};

// An oracle that could not decode the file (psd-tools rejects a few) says
// nothing either way.
Oracle runOracle(const std::string& file, const std::string& work, bool& decoded) {
    const std::string command = "/usr/bin/python3 " + std::string(PXTEST_SOURCE_DIR) +
                                "/filter/color/profile_oracle.py '" + file + "' '" + work + "' 2>/dev/null";
    Oracle o;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return o;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    decoded = read && status == 0;
    if (!decoded) return o;
    std::string text(line);
    if (text.rfind("unusable", 0) == 0) return o;
    o.usable = true;
    o.samples = slurp(work + "/samples.bin");
    o.reference = slurp(work + "/reference.bin");
    const size_t tab = text.find('\t', text.find('\t') + 1);
    if (tab != std::string::npos) o.description = text.substr(tab + 1, text.find_last_not_of("\r\n") - tab);
    return o;
}

int maxDifference(const Bytes& a, const Bytes& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

TEST(WildProfiles, ConversionMatchesAnIndependentOne) {
    const std::string dir = wildDir();
    if (dir.empty()) GTEST_SKIP() << "PXPSD_WILD not set";
    std::ifstream manifestFile(dir + "/manifest.json");
    if (!manifestFile) GTEST_SKIP() << "no manifest in PXPSD_WILD";
    const nlohmann::json manifest = nlohmann::json::parse(manifestFile);
    const std::string work = pxtest::tempPath("oracle", "");
    ASSERT_EQ(std::system(("mkdir -p '" + work + "'").c_str()), 0);
    int converted = 0, refused = 0, undecoded = 0, worstFast = 0, worstExact = 0;
    size_t compared = 0;
    for (const auto& entry : manifest["files"]) {
        if (!entry.value("has_icc_profile", false)) continue;
        const std::string path = dir + "/" + entry["file"].get<std::string>();
        SCOPED_TRACE(path);
        int32_t rc = 0;
        pxtest::DocumentPtr doc = pxtest::openPath(path, &rc);
        if (!doc) {
            // Version-2 documents open once the module reads them.
            EXPECT_EQ(entry["version"].get<int>(), 2) << rc;
            continue;
        }
        SrgbTransform fast, exact;
        ASSERT_EQ(fast.create(doc->source(), 8, 8), RC_SUCCESS);
        ASSERT_EQ(exact.create(doc->source(), 8, 8, SrgbTransform::Precision::kExact), RC_SUCCESS);
        const std::string mode = entry["mode_name"];
        const bool convertible = (mode == "rgb" || mode == "cmyk" || mode == "grayscale") && entry["depth"] != 32;
        if (!convertible || !fast.active()) {
            EXPECT_STRNE(fast.reason(), "");
            ++refused;
            if (!convertible) continue;
        }
        bool decoded = false;
        const Oracle oracle = runOracle(path, work, decoded);
        if (!decoded) {
            ++undecoded;
            continue;
        }
        ASSERT_EQ(fast.active(), oracle.usable) << fast.reason();
        if (!oracle.usable) continue;
        const size_t pixels = oracle.samples.size() / static_cast<size_t>(fast.inputChannels());
        ASSERT_EQ(oracle.reference.size(), pixels * 3);
        Bytes ours(pixels * 3), exactOut(pixels * 3);
        ASSERT_EQ(fast.convert(oracle.samples.data(), ours.data(), static_cast<uint32_t>(pixels)), RC_SUCCESS);
        ASSERT_EQ(exact.convert(oracle.samples.data(), exactOut.data(), static_cast<uint32_t>(pixels)), RC_SUCCESS);
        const int fastError = maxDifference(ours, oracle.reference);
        const int exactError = maxDifference(exactOut, oracle.reference);
        EXPECT_LE(fastError, 1);
        compared += ours.size();
        EXPECT_LE(exactError, 1);
        worstFast = std::max(worstFast, fastError);
        worstExact = std::max(worstExact, exactError);

        PxDocumentInfo info{};
        info.structSize = sizeof info;
        ASSERT_EQ(pxpsd::describeDocument(*doc, info), RC_SUCCESS);
        EXPECT_EQ(std::string(info.profileName), oracle.description);
        ++converted;
    }
    std::cout << "[ wild     ] " << converted << " documents converted, " << refused << " not, " << undecoded
              << " the reference cannot decode; largest difference from the reference: optimised " << worstFast
              << ", exact " << worstExact << " levels over " << compared << " samples\n";
    std::system(("rm -rf '" + work + "'").c_str());
}

}  // namespace

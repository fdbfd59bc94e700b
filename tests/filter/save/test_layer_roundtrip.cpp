// Layered files written by fltSave read back through the module's own layer
// load, layer by layer: every field of the LayerInfo and every pixel, the
// transparency included.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstring>

#include "layer_host.h"
#include "load_host.h"

namespace {

using pxtest::Bytes;
using savetest::LayerInput;
using savetest::LayerSet;

std::u16string defaultName(size_t i) {
    std::string s = "MORV" + std::string(i < 10 ? "  " : i < 100 ? " " : "") + std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

std::u16string nameOf(const LayerInfo& info) {
    size_t n = 0;
    while (n < PX_LAYER_NAME_UNITS && info.name[n] != 0) ++n;
    return std::u16string(info.name, info.name + n);
}

struct Document {
    const char* what;
    int32_t width, height, bpp;
    std::vector<LayerInput> layers;
};

void expectLayerReadsBack(const std::string& path, const Document& doc, const LayerSet& set, size_t i) {
    const LayerInput& input = doc.layers[i];
    const savetest::ExpectedLayer& e = set.expected[i];
    LayerInfo info{};
    info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    BitmapHandle transparency{};
    info.transparency = &transparency;
    pxtest::LoadOptions options;
    options.layerInfo = &info;
    options.layerIndex = static_cast<int32_t>(i);
    pxtest::LeakCheck leaks;
    auto out = pxtest::runLoad(path, pxtest::makeTarget(e.width, e.height, doc.bpp), options);
    ASSERT_EQ(out.result, RC_SUCCESS);
    // A layer load that succeeds leaves the target's palette to the host.
    KrnFreeBitmap(&out.target);
    if (e.width == 0 || e.height == 0) {
        EXPECT_TRUE(out.rows.empty());
        EXPECT_TRUE(leaks.clean()) << leaks.report();
        return;
    }
    EXPECT_EQ(info.left, input.left);
    EXPECT_EQ(info.top, input.top);
    EXPECT_EQ(info.opacity, input.opacity);
    EXPECT_EQ(info.clipping, input.clipping);
    EXPECT_EQ(std::string(info.blendKey, 4), input.blendKey);
    EXPECT_TRUE(nameOf(info) == (input.name.empty() ? defaultName(i) : input.name)) << "name";
    ASSERT_EQ(out.rows.size(), static_cast<size_t>(e.height));
    int step = doc.bpp / 8;
    for (size_t c = 1; c < e.planes.size(); ++c) {
        Bytes plane;
        for (const auto& row : out.rows) {
            for (int32_t x = 0; x < e.width; ++x) plane.push_back(row.bytes[static_cast<size_t>(x * step) + c - 1]);
        }
        EXPECT_EQ(plane, e.planes[c]) << "channel " << c - 1;
    }
    ASSERT_EQ(transparency.width, e.width);
    ASSERT_EQ(transparency.height, e.height);
    Bytes alpha;
    for (int32_t y = 0; y < transparency.height; ++y) {
        const uint8_t* row = transparency.pixels + static_cast<size_t>(y) * transparency.bytesPerLine;
        alpha.insert(alpha.end(), row, row + transparency.width);
    }
    EXPECT_EQ(alpha, e.planes[0]) << "transparency";
    KrnFreeBitmap(&transparency);
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

TEST(LayerSaveRoundTrip, EveryFieldAndPixelReadsBack) {
    std::u16string longName;
    for (int k = 0; k < 200; ++k) longName += u"\u00f8";
    const Document docs[] = {
        {"rgb",
         40,
         30,
         24,
         {{.width = 12, .height = 8, .bpp = 24, .left = 2, .top = 3, .name = u"Base", .transparency = true, .seed = 1},
          {.width = 20,
           .height = 10,
           .bpp = 24,
           .left = -5,
           .top = -4,
           .opacity = 128,
           .blendKey = "mul ",
           .name = u"\u00dcn\u00efc\u00f8d\u00e9 \u540d\u524d \U0001F600",
           .seed = 2},
          {.width = 9,
           .height = 7,
           .bpp = 24,
           .left = 35,
           .top = 25,
           .opacity = 200,
           .clipping = 1,
           .blendKey = "scrn",
           .seed = 3},
          {.width = 6,
           .height = 5,
           .bpp = 32,
           .left = 50,
           .top = 50,
           .opacity = 0,
           .blendKey = "diff",
           .name = longName,
           .transparency = true,
           .seed = 4},
          {.width = 7,
           .height = 11,
           .bpp = 24,
           .orientation = 6,
           .left = -100,
           .top = 10,
           .blendKey = "over",
           .name = u"turned",
           .transparency = true,
           .seed = 5},
          {.width = 0, .height = 4, .bpp = 24, .left = 1, .top = 1, .name = u"empty"},
          {.width = 300, .height = 3, .bpp = 24, .orientation = 4, .left = 0, .top = 29, .name = u"wide", .seed = 6}}},
        {"grey",
         17,
         9,
         8,
         {{.width = 17, .height = 9, .bpp = 8, .name = u"grey base", .seed = 7},
          {.width = 5,
           .height = 4,
           .bpp = 8,
           .left = 14,
           .top = -2,
           .opacity = 77,
           .clipping = 1,
           .blendKey = "lite",
           .name = u"\u00e9t\u00e9",
           .transparency = true,
           .seed = 8},
          {.width = 3, .height = 0, .bpp = 8},
          {.width = 1, .height = 1, .bpp = 8, .left = 16, .top = 8, .seed = 9}}},
    };
    for (const Document& doc : docs) {
        SCOPED_TRACE(doc.what);
        LayerSet set;
        for (const LayerInput& input : doc.layers) set.add(input);
        auto s = savetest::saveLayers(set, {.width = doc.width, .height = doc.height, .bpp = doc.bpp});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        pxtest::TempFile file(s.file, "layer-roundtrip");
        for (size_t i = 0; i < doc.layers.size(); ++i) {
            SCOPED_TRACE("layer " + std::to_string(i));
            expectLayerReadsBack(file.path(), doc, set, i);
        }
    }
}

}  // namespace

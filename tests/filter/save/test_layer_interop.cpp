// Layered files written by fltSave, read by independent readers through
// tests/scripts/check_layered_psd.py: psd-tools must give every layer's
// name, rectangle, opacity, blend mode, clipping and RGBA pixels;
// ImageMagick must list the layers; GIMP, when installed, must open the file
// with every layer at its place and size.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "layer_host.h"

namespace {

using pxtest::Bytes;
using savetest::LayerInput;
using savetest::LayerSet;

const char* kPython = "/usr/bin/python3";

bool pythonHasPsdTools() {
    std::string cmd = std::string(kPython) + " -c 'import psd_tools' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string utf8(const std::u16string& s) {
    std::string out(4 * s.size() + 1, '\0');
    int32_t n = s.empty() ? 0
                          : KrnWideToMultiByte(s.data(), static_cast<int32_t>(s.size()), out.data(),
                                               static_cast<int32_t>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Document {
    const char* name;
    int32_t width, height, bpp;
    std::vector<LayerInput> layers;
};

// Writes the file and, beside it, what each layer must read as: a JSON list
// of fields and one RGBA file per layer.
void writeDocument(const Document& doc, const std::string& dir, std::string& files) {
    LayerSet set;
    for (const LayerInput& input : doc.layers) set.add(input);
    auto s = savetest::saveLayers(set, {.width = doc.width, .height = doc.height, .bpp = doc.bpp});
    ASSERT_EQ(s.rc, RC_SUCCESS) << doc.name;
    std::string stem = dir + "/" + doc.name;
    pxtest::writeFile(stem + ".psd", s.file);
    nlohmann::json layers = nlohmann::json::array();
    for (size_t i = 0; i < doc.layers.size(); ++i) {
        const LayerInput& input = doc.layers[i];
        const savetest::ExpectedLayer& e = set.expected[i];
        Bytes rgba;
        for (size_t k = 0; k < e.planes[0].size(); ++k) {
            bool grey = e.planes.size() == 2;
            for (size_t c : {size_t{1}, size_t{2}, size_t{3}}) rgba.push_back(e.planes[grey ? 1 : c][k]);
            rgba.push_back(e.planes[0][k]);
        }
        std::string pixels = stem + "." + std::to_string(i) + ".rgba";
        pxtest::writeFile(pixels, rgba);
        std::string name =
            input.name.empty() ? std::string("MORV") + (i < 10 ? "  " : " ") + std::to_string(i) : utf8(input.name);
        layers.push_back({{"name", name},
                          {"left", input.left},
                          {"top", input.top},
                          {"right", input.left + e.width},
                          {"bottom", input.top + e.height},
                          {"opacity", input.opacity},
                          {"blend", input.blendKey},
                          {"clipping", input.clipping},
                          {"pixels", pixels}});
    }
    nlohmann::json expected = {{"width", doc.width}, {"height", doc.height}, {"layers", layers}};
    std::ofstream(stem + ".json") << expected.dump(1);
    files += " '" + stem + ".psd'";
}

TEST(LayerSaveInterop, IndependentReadersGiveTheSavedLayers) {
    if (!pythonHasPsdTools()) GTEST_SKIP() << kPython << " lacks psd_tools";
    const Document docs[] = {
        {"rgb-layers",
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
           .name = u"\u00dcn\u00efc\u00f8d\u00e9 \u540d\u524d",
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
           .blendKey = "diff",
           .name = u"outside",
           .transparency = true,
           .seed = 4},
          {.width = 7,
           .height = 11,
           .bpp = 24,
           .orientation = 6,
           .left = 10,
           .top = 10,
           .opacity = 0,
           .blendKey = "over",
           .name = u"turned",
           .seed = 5}}},
        {"grey-layers",
         17,
         9,
         8,
         {{.width = 17, .height = 9, .bpp = 8, .name = u"grey base", .seed = 6},
          {.width = 5,
           .height = 4,
           .bpp = 8,
           .left = 14,
           .top = -2,
           .opacity = 77,
           .blendKey = "lite",
           .name = u"\u00e9t\u00e9",
           .transparency = true,
           .seed = 7}}},
        {"wide-rows",
         300,
         2,
         24,
         {{.width = 300, .height = 2, .bpp = 24, .name = u"wide", .transparency = true, .seed = 8},
          {.width = 1, .height = 1, .bpp = 24, .left = 299, .top = 1, .name = u"dot", .seed = 9}}},
        {"empty-layer",
         6,
         5,
         24,
         {{.width = 4, .height = 3, .bpp = 24, .name = u"below", .seed = 10},
          {.width = 0, .height = 5, .bpp = 24, .left = 2, .top = 2, .name = u"nothing"},
          {.width = 3, .height = 3, .bpp = 24, .left = 3, .top = 2, .name = u"above", .seed = 11}}},
    };
    std::string dir = pxtest::tempPath("layer-interop", "");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string files;
    for (const Document& doc : docs) writeDocument(doc, dir, files);
    std::string cmd = std::string(kPython) + " '" + PXTEST_SOURCE_DIR + "/scripts/check_layered_psd.py'" + files;
    int status = std::system(cmd.c_str());
    EXPECT_EQ(status, 0) << "readers disagree (see the output above); files kept in " << dir;
    if (status == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

// Documents written by pxSaveDocument, read by psd-tools and ImageMagick
// through tests/scripts/check_saved_documents.py: the same samples, names,
// positions, folders and profile bytes. Small documents and sides past
// 30,000 (version 2), with and without layers, at 8 and 16 bits.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/filter.h>
#include <px/kernel.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "document_host.h"
#include "save_host.h"

namespace {

using doctest::DocLayer;
using doctest::DocShape;

const char* kPython = "/usr/bin/python3";

// The exit status is 0 only if both Python modules import and a convert command is found. All
// output is dropped, so a machine without them shows nothing but the skip message.
bool haveReaders() {
    std::string cmd =
        std::string(kPython) + " -c 'import psd_tools, numpy' >/dev/null 2>&1 && command -v convert >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// A folder holding two layers, one hidden and clipped, below a layer with
// transparency that hangs over the canvas edge. User masks: off the
// layer's rectangle and over the canvas edge, disabled, on the folder, and
// empty on the layer without pixels. ImageMagick multiplies an enabled mask
// into the layer's alpha (its default colour 0 outside: it takes a default
// of 255 as 55, in Photoshop's files too).
std::vector<DocLayer> layeredStack(uint32_t w, uint32_t h) {
    // Layers run from bottom to top, so a folder's end marker comes before its contents and the
    // folder record after them. On the 33 x 7 canvas used below, "clipped" covers columns 1 to 5
    // while its mask covers 3 to 6, and the top layer starts at column -4 and ends at column 6.
    return {
        DocLayer{.name = "</Layer group>", .kind = PX_LAYER_GROUP_END},
        DocLayer{.name = "ground", .width = w, .height = h, .seed = 2},
        DocLayer{.name = "clipped",
                 .left = 1,
                 .top = 1,
                 .width = 5,
                 .height = 3,
                 .clipping = 1,
                 .flags = PX_LAYER_FLAG_HIDDEN,
                 .blend = "mul ",
                 .seed = 3,
                 .mask = true,
                 .maskLeft = 3,
                 .maskTop = 2,
                 .maskWidth = 4,
                 .maskHeight = 4,
                 .maskFlags = PX_MASK_DISABLED | PX_MASK_RELATIVE,
                 .maskSeed = 8},
        DocLayer{.name = "folder",
                 .opacity = 200,
                 .kind = PX_LAYER_GROUP,
                 .mask = true,
                 .maskWidth = 2,
                 .maskHeight = 2,
                 .maskDefault = 255,
                 .maskFlags = PX_MASK_INVERT,
                 .maskSeed = 9},
        DocLayer{.name = "über-edge ✓",
                 .left = -4,
                 .top = -2,
                 .width = 11,
                 .height = 6,
                 .alpha = true,
                 .opacity = 128,
                 .seed = 4,
                 .mask = true,
                 .maskLeft = -6,
                 .maskTop = -1,
                 .maskWidth = 9,
                 .maskHeight = 5,
                 .maskSeed = 10},
        DocLayer{.name = "nothing", .mask = true, .maskDefault = 255},
    };
}

// Saves every case first, lists them in one JSON manifest and lets a single run of the script
// judge them all. Each depth and mode gives seven cases, and 16 bits adds one more: 4 x 7 + 2 = 30
// files.
TEST(DocumentInterop, IndependentReadersAgree) {
    if (!haveReaders()) GTEST_SKIP() << kPython << " lacks psd_tools or numpy, or ImageMagick is missing";
    std::string dir = pxtest::tempPath("docinterop", "");
    // mkdir fails on a folder that already exists, so files left by an earlier run cannot mix with
    // these.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string icc(201, 'p');  // odd: the resource is padded
    struct Case {
        const char* name;
        DocShape shape;
    };
    std::vector<Case> cases;
    for (int32_t depth : {8, 16}) {
        for (int32_t mode : {1, 3}) {
            DocShape flat{
                .colorMode = mode, .depth = depth, .width = 33, .height = 7, .xResolution = 300, .yResolution = 300};
            cases.push_back({"flat", flat});
            DocShape alpha = flat;
            alpha.alpha = true;
            alpha.srgb = true;
            cases.push_back({"alpha", alpha});
            DocShape layered = flat;
            layered.layers = layeredStack(33, 7);
            layered.profile.assign(icc.begin(), icc.end());
            cases.push_back({"layered", layered});
            DocShape layeredAlpha = layered;
            layeredAlpha.alpha = true;
            // Both explicit codings are asked for across the two depths; the cases around this one
            // mostly leave the choice to the writer.
            layeredAlpha.compression = depth == 8 ? PX_SAVE_COMPRESSION_ZIP : PX_SAVE_COMPRESSION_RLE;
            cases.push_back({"layered-alpha", layeredAlpha});
            DocShape psb = flat;
            // A 33 x 7 document would fit version 1, so version 2 comes from the request here and
            // not from the size.
            psb.version = 2;
            psb.layers = layeredStack(33, 7);
            cases.push_back({"asked-psb", psb});
            DocShape wide{.colorMode = mode, .depth = depth, .width = 30001, .height = 3};
            cases.push_back({"wide", wide});
            DocShape wideLayers = wide;
            // The canvas shrinks to 40 x 5, which leaves the layer's height of 30001 as the one
            // long side. The layer spans columns -5 to -3, so it lies wholly off the canvas and
            // its samples can be checked only through the layer itself.
            wideLayers.width = 40;
            wideLayers.height = 5;
            wideLayers.layers = {
                DocLayer{.name = "long", .left = -5, .top = 2, .width = 3, .height = 30001, .alpha = true, .seed = 5}};
            cases.push_back({"long-layer", wideLayers});
            if (depth == 16) {
                // Version-1 16-bit rows whose packed size a 2-byte entry
                // might not hold: a raw composite, a ZIP-coded layer.
                DocShape wideRows{.colorMode = mode,
                                  .depth = 16,
                                  .width = 20000,
                                  .height = 2,
                                  .compression = PX_SAVE_COMPRESSION_RLE};
                // Each channel row takes 20,000 x 2 = 40,000 bytes, while both sides stay below
                // 30,000, so the length of the row is tested and not that of a side.
                wideRows.layers = {
                    DocLayer{.name = "wide rows", .width = 20000, .height = 2, .alpha = true, .seed = 6}};
                cases.push_back({"wide-rows", wideRows});
            }
        }
    }
    std::string manifest = "[";
    for (size_t k = 0; k < cases.size(); ++k) {
        const DocShape& shape = cases[k].shape;
        // Case names repeat for each depth and mode; the index in front keeps the paths apart.
        std::string path = dir + "/" + std::to_string(k) + "-" + cases[k].name + "-" + std::to_string(shape.depth) +
                           "-" + std::to_string(shape.colorMode) + ".psd";
        ASSERT_EQ(doctest::saveShaped(shape, path).rc, RC_SUCCESS) << path;
        manifest += (k ? "," : "") + doctest::manifestOf(shape, path);
    }
    manifest += "]";
    std::string manifestPath = dir + "/manifest.json";
    // The stream is a temporary, closed at the end of this statement, so the manifest is complete
    // on disk before the script starts.
    std::ofstream(manifestPath) << manifest;
    std::string cmd =
        std::string(kPython) + " '" + PXTEST_SOURCE_DIR + "/scripts/check_saved_documents.py' '" + manifestPath + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "see the lines above";
    // After a failure the folder stays, so the files that were refused can be looked at.
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// fltSave writes a version-2 file for an image wider than 30,000 pixels
// (once an invalid version-1 file): the readers see the saved pixels.
TEST(DocumentInterop, ClassicSaveOfLongSidesIsReadAsVersionTwo) {
    if (!haveReaders()) GTEST_SKIP() << kPython << " lacks psd_tools or numpy, or ImageMagick is missing";
    std::string dir = pxtest::tempPath("classicpsb", "");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string manifest = "[";
    struct Side {
        int32_t width, height, bpp;
    };
    // One side is past the limit in each: the width with three samples a pixel, then the height
    // with one.
    for (const Side& side : {Side{30001, 3, 24}, Side{5, 30001, 8}}) {
        savetest::Bitmap bm(side.width, side.height, side.bpp);
        // An 8-bit bitmap holds palette indexes; the grey palette makes each index stand for its
        // own grey value, as the manifest expects.
        if (side.bpp == 8) KrnSetGrayPalette(&bm.h);
        const int32_t samples = side.bpp / 8;
        for (int32_t y = 0; y < side.height; ++y) {
            for (int32_t x = 0; x < side.width; ++x) {
                for (int32_t c = 0; c < samples; ++c) {
                    // The shape built below sets no seed, so the 7 used here has to agree with the
                    // samples that the manifest describes by default.
                    bm.row(y)[x * samples + c] = static_cast<uint8_t>(doctest::sampleAt(7, x, y, c, 8));
                }
            }
        }
        savetest::Host host;
        host.source = &bm.h;
        std::string path = dir + "/" + std::to_string(side.width) + "x" + std::to_string(side.height) + ".psd";
        SaveRequest r = host.request(path, side.bpp);
        ASSERT_EQ(fltSave(&r), RC_SUCCESS);
        // Nothing is saved from this shape. It only tells the script what the file from fltSave
        // must hold, version 2 included.
        DocShape shape{.version = 2,
                       .colorMode = side.bpp == 24 ? 3 : 1,
                       .depth = 8,
                       .width = static_cast<uint32_t>(side.width),
                       .height = static_cast<uint32_t>(side.height)};
        // The string starts as "[", so a size above 1 means that an entry is already there and a
        // comma is due.
        manifest += (manifest.size() > 1 ? "," : "") + doctest::manifestOf(shape, path);
    }
    manifest += "]";
    std::string manifestPath = dir + "/manifest.json";
    std::ofstream(manifestPath) << manifest;
    std::string cmd =
        std::string(kPython) + " '" + PXTEST_SOURCE_DIR + "/scripts/check_saved_documents.py' '" + manifestPath + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "see the lines above";
    if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

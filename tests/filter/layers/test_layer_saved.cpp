// What the module's own save writes (layers in an 'Lr16' block at 16 bits,
// run-length or ZIP with prediction, version 1 or 2) loads back through the
// extension with the very samples the host gave.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "pixel_host.h"
#include "temp_files.h"

namespace pxtest {
namespace {

// Saves a document with one layer, loads that layer back and compares it byte for byte with the
// rows handed to the save. A Source describes an image without storing it: valueAt computes each
// sample from its position, and fillRow serves both as the save's row callback and as the maker of
// the expected rows. The file must be saved before the load and is removed after the comparison.
struct Source {
    uint32_t width = 0;
    // Counts alpha too: 3 for the composite, 4 for the layer.
    int32_t channels = 0;
    int32_t depth = 8;
    uint32_t seed = 0;
};

// Depends only on its arguments, so a row can be produced again after the save. The unsigned
// products wrap by definition.
uint32_t valueAt(const Source& s, uint32_t x, uint32_t y, int32_t c) {
    const uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (static_cast<uint32_t>(c) * 977u + s.seed);
    // The top bits are kept so that the value fits the sample: x = 1, y = 0, c = 0 gives 0x9E at 8
    // bits and 0x9E37 at 16.
    return s.depth == 8 ? (v >> 24) : (v >> 16);
}

// The context must point to a Source, and row must have room for width * channels samples of its
// depth.
int32_t fillRow(void* context, uint32_t y, void* row) {
    const Source& s = *static_cast<const Source*>(context);
    for (uint32_t x = 0; x < s.width; ++x)
        for (int32_t c = 0; c < s.channels; ++c) {
            // Samples are interleaved: with 4 channels, x = 2 and c = 3 land at 11.
            const size_t at = size_t{x} * static_cast<size_t>(s.channels) + static_cast<size_t>(c);
            if (s.depth == 8) {
                static_cast<uint8_t*>(row)[at] = static_cast<uint8_t>(valueAt(s, x, y, c));
            } else {
                static_cast<uint16_t*>(row)[at] = static_cast<uint16_t>(valueAt(s, x, y, c));
            }
        }
    return RC_SUCCESS;
}

TEST(LayerSaved, WhatTheSaveWritesLoadsBack) {
    struct Case {
        int32_t version, depth, compression;
    };
    const Case cases[] = {
        {1, 16, PX_SAVE_COMPRESSION_ZIP}, {1, 16, PX_SAVE_COMPRESSION_RLE}, {2, 16, PX_SAVE_COMPRESSION_ZIP},
        {2, 8, PX_SAVE_COMPRESSION_RLE},  {1, 8, PX_SAVE_COMPRESSION_ZIP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " depth " << c.depth << " compression "
                                        << c.compression);
        const std::string path = tempPath("saved-layers");
        // The layer is wider than the 6-pixel document. From left = -1 it spans columns -1 to 19,
        // and from top = 2 rows 2 to 5 of a document 5 high, so the parts outside must survive as
        // well.
        Source composite{6, 3, c.depth, 1}, layer{21, 4, c.depth, 2};
        PxSaveLayer saved{};
        saved.structSize = sizeof saved;
        saved.name = "saved";
        saved.left = -1;
        saved.top = 2;
        saved.width = layer.width;
        saved.height = 4;
        // Has to agree with the layer's 4 channels: three of RGB and one alpha.
        saved.hasAlpha = 1;
        saved.opacity = 255;
        saved.kind = PX_LAYER_PIXEL;
        saved.rows = fillRow;
        // Only a pointer to a local goes in, so the Source must outlive the save call.
        saved.context = &layer;
        PxSaveRequest request{};
        request.structSize = sizeof request;
        request.fileName = path.c_str();
        request.version = c.version;
        request.colorMode = 3;
        request.depth = c.depth;
        request.width = composite.width;
        request.height = 5;
        request.compression = c.compression;
        request.rows = fillRow;
        request.context = &composite;
        request.layerCount = 1;
        request.layers = &saved;
        ASSERT_EQ(pxSaveDocument(&request), RC_SUCCESS);

        // The default request keeps the stored depth and includes alpha, which is the layout
        // fillRow writes.
        PixelAsk ask;
        const PixelOutcome out = loadPixelsAt(path, ask);
        ASSERT_EQ(out.result, RC_SUCCESS);
        EXPECT_TRUE(out.clean) << out.leaks;
        EXPECT_EQ(out.format.left, -1);
        EXPECT_EQ(out.format.top, 2);
        // Guards the fill below: fillRow writes layer.width pixels into a buffer of rowBytes, 21 *
        // 4 * 2 = 168 bytes at 16 bits and 84 at 8.
        ASSERT_EQ(out.format.width, layer.width);
        ASSERT_EQ(out.rows.size(), 4u);
        for (uint32_t y = 0; y < 4; ++y) {
            Bytes expected(out.format.rowBytes);
            fillRow(&layer, y, expected.data());
            EXPECT_TRUE(out.rows[y] == expected) << "row " << y;
        }
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace pxtest

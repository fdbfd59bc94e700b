// Bevel and emboss on built documents: with the light from above, the
// edge that faces it takes the highlight and the one that faces away the
// shadow, a flat middle neither; the direction swaps them; an inner bevel
// stays inside the layer and an outer one outside it; an additive
// highlight clips as it adds.
#include <gtest/gtest.h>

#include <string>

#include "render_doc.h"

namespace pxtest {
namespace {

void putEnum(Bytes& b, const std::string& key, const std::string& type, const std::string& value) {
    putId(b, key);
    putText(b, "enum");
    putId(b, type);
    putId(b, value);
}

Bytes bevelBlock(const std::string& style, const std::string& direction, const std::string& highlightMode) {
    Bytes white = head(3), black = head(3);
    for (const char* k : {"Rd  ", "Grn ", "Bl  "}) {
        putDouble(white, k, 255);
        putDouble(black, k, 0);
    }
    Bytes fx = head(13);
    putId(fx, "enab");
    putText(fx, "bool");
    putU8(fx, 1);
    putEnum(fx, "bvlS", "BESl", style);
    putEnum(fx, "bvlD", "BESs", direction);
    putEnum(fx, "hglM", "BlnM", highlightMode);
    putEnum(fx, "sdwM", "BlnM", "Mltp");
    putId(fx, "hglC");
    putText(fx, "Objc");
    putBytes(fx, white);
    putId(fx, "sdwC");
    putText(fx, "Objc");
    putBytes(fx, black);
    putDouble(fx, "hglO", 100);
    putDouble(fx, "sdwO", 100);
    putDouble(fx, "lagl", 90);
    putDouble(fx, "Lald", 30);
    putDouble(fx, "srgR", 100);
    putDouble(fx, "blur", 4);
    Bytes top = head(1);
    putId(top, "ebbl");
    putText(top, "Objc");
    putBytes(top, fx);
    Bytes block;
    putU32(block, 0);
    putU32(block, 16);
    putBytes(block, top);
    return taggedBlock("lfx2", block);
}

// A 9 x 13 canvas with a grey (128) layer over rows 3..9 and all columns.
TEST(RenderBevel, LitEdgesFollowTheLightDirectionAndStyle) {
    struct Case {
        const char* what;
        const char* style;
        const char* direction;
        const char* highlightMode;
        int32_t top, bottom;  // sign of the change at the layer's top and bottom inner rows
        bool outside;         // paints above and below the layer
    };
    const Case cases[] = {
        {"inner, up", "InrB", "In  ", "Scrn", 1, -1, false},
        {"inner, down", "InrB", "Out ", "Scrn", -1, 1, false},
        {"inner, linear dodge", "InrB", "In  ", "linearDodge", 1, -1, false},
        {"outer", "OtrB", "In  ", "Scrn", 0, 0, true},
        {"emboss", "Embs", "In  ", "Scrn", 1, -1, true},
    };
    for (const Case& c : cases) {
        PsdBuilder b = rgbCanvas(9, 13);
        Layer l = solidLayer(3, 0, 10, 9, 128, 128, 128);
        l.additional = bevelBlock(c.style, c.direction, c.highlightMode);
        b.layers.push_back(l);
        const Rendered r = renderBytes(b.build());
        ASSERT_EQ(r.result, 1) << c.what;
        const float topRow = r.at(4, 3, 0), bottom = r.at(4, 9, 0), middle = r.at(4, 6, 0);
        EXPECT_NEAR(middle, 128, 1.0f) << c.what;
        auto sign = [](float v) { return v > 129.0f ? 1 : (v < 127.0f ? -1 : 0); };
        EXPECT_EQ(sign(topRow), c.top) << c.what << " " << topRow;
        EXPECT_EQ(sign(bottom), c.bottom) << c.what << " " << bottom;
        if (c.outside) {
            // Above the layer the ground rises towards it and faces the light.
            EXPECT_GT(r.at(4, 2, 3), 0.0f) << c.what;
            EXPECT_GT(r.at(4, 2, 0), 200.0f) << c.what;
            EXPECT_GT(r.at(4, 10, 3), 0.0f) << c.what;
            EXPECT_LT(r.at(4, 10, 0), 50.0f) << c.what;
        } else {
            EXPECT_EQ(r.at(4, 2, 3), 0.0f) << c.what;
            EXPECT_EQ(r.at(4, 10, 3), 0.0f) << c.what;
        }
    }
}

TEST(RenderBevel, EveryFailingKernelCallGivesACodeAndLeavesNothing) {
    PsdBuilder b = rgbCanvas(6, 6);
    Layer l = solidLayer(1, 1, 5, 5, 128, 128, 128);
    l.additional = bevelBlock("Embs", "In  ", "Scrn");
    b.layers.push_back(l);
    expectEveryFailureGivesACode(b.build());
}

}  // namespace
}  // namespace pxtest

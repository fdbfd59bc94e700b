// Satin on built documents: the layer's blurred shape taken twice, moved
// apart along the angle; where the two differ (near the edges across the
// angle) the colour shows, where they agree (the middle, or everywhere at
// distance 0) nothing does, and inverting swaps the two. Never outside.
#include <gtest/gtest.h>

#include <string>

#include "render_doc.h"

namespace pxtest {
namespace {

Bytes satinBlock(double distance, bool invert) {
    Bytes black = head(3);
    for (const char* k : {"Rd  ", "Grn ", "Bl  "}) putDouble(black, k, 0);
    Bytes fx = head(8);
    putId(fx, "enab");
    putText(fx, "bool");
    putU8(fx, 1);
    putId(fx, "Invr");
    putText(fx, "bool");
    putU8(fx, invert ? 1 : 0);
    putId(fx, "Clr ");
    putText(fx, "Objc");
    putBytes(fx, black);
    putDouble(fx, "Opct", 100);
    putDouble(fx, "lagl", 0);
    putDouble(fx, "Dstn", distance);
    putDouble(fx, "blur", 2);
    putId(fx, "Md  ");
    putText(fx, "enum");
    putId(fx, "BlnM");
    putId(fx, "Nrml");
    Bytes top = head(1);
    putId(top, "ChFX");
    putText(top, "Objc");
    putBytes(top, fx);
    Bytes block;
    putU32(block, 0);
    putU32(block, 16);
    putBytes(block, top);
    return taggedBlock("lfx2", block);
}

// A 24 x 3 canvas, a grey (200) layer over columns 2..21: the edge column
// 2, the middle column 12, and column 0 outside.
TEST(RenderSatin, ShowsWhereTheMovedShapesDiffer) {
    struct Case {
        const char* what;
        double distance;
        bool invert;
        bool edgeDark, middleDark;
    };
    const Case cases[] = {
        {"apart", 3, false, true, false},
        {"apart, inverted", 3, true, false, true},
        {"not moved", 0, false, false, false},
        {"not moved, inverted", 0, true, true, true},
    };
    for (const Case& c : cases) {
        PsdBuilder b = rgbCanvas(24, 3);
        Layer l = solidLayer(0, 2, 3, 22, 200, 200, 200);
        l.additional = satinBlock(c.distance, c.invert);
        b.layers.push_back(l);
        const Rendered r = renderBytes(b.build());
        ASSERT_EQ(r.result, 1) << c.what;
        EXPECT_EQ(r.at(2, 1, 0) < 150.0f, c.edgeDark) << c.what << " " << r.at(2, 1, 0);
        EXPECT_EQ(r.at(12, 1, 0) < 150.0f, c.middleDark) << c.what << " " << r.at(12, 1, 0);
        EXPECT_EQ(r.at(0, 1, 3), 0.0f) << c.what;
    }
}

TEST(RenderSatin, EveryFailingKernelCallGivesACodeAndLeavesNothing) {
    PsdBuilder b = rgbCanvas(8, 4);
    Layer l = solidLayer(0, 1, 4, 7, 200, 200, 200);
    l.additional = satinBlock(2, false);
    b.layers.push_back(l);
    expectEveryFailureGivesACode(b.build());
}

}  // namespace
}  // namespace pxtest

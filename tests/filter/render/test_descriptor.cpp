// Descriptor lookups on built bytes: typed items found past others, and
// descriptors that are cut short, claim more items than they hold, or nest
// themselves deeper than the reader follows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "psd_builder.h"
#include "render_doc.h"
#include "render/descriptor.h"

namespace pxtest {
namespace {

TEST(Descriptor, TypedItemsAfterOthersOfEveryKind) {
    Bytes d = head(6);
    putId(d, "masterFXSwitch");
    putText(d, "bool");
    putU8(d, 1);
    putId(d, "Nm  ");
    putText(d, "TEXT");
    putU32(d, 2);
    putU16(d, 'h');
    putU16(d, 'i');
    putId(d, "Md  ");
    putText(d, "enum");
    putId(d, "BlnM");
    putId(d, "Mltp");
    putId(d, "list");
    putText(d, "VlLs");
    putU32(d, 2);
    putText(d, "long");
    putU32(d, 7);
    putText(d, "UntF");
    putText(d, "#Prc");
    putU32(d, 0);
    putU32(d, 0);
    putId(d, "Clr ");
    putText(d, "Objc");
    putBytes(d, colourObject());
    putId(d, "Opct");
    putText(d, "UntF");
    putText(d, "#Prc");
    uint64_t bits = 0;
    const double fifty = 50.0;
    std::memcpy(&bits, &fifty, sizeof fifty);
    putU32(d, static_cast<uint32_t>(bits >> 32));
    putU32(d, static_cast<uint32_t>(bits));

    const pxpsd::Descriptor top = pxpsd::readDescriptor(d.data(), d.data() + d.size());
    ASSERT_TRUE(top.valid());
    bool master = false;
    EXPECT_TRUE(pxpsd::findBool(top, "masterFXSwitch", master));
    EXPECT_TRUE(master);
    char mode[4] = {};
    EXPECT_TRUE(pxpsd::findEnum(top, "Md  ", mode));
    EXPECT_EQ(std::string(mode, 4), "Mltp");
    pxpsd::Descriptor colour;
    ASSERT_TRUE(pxpsd::findObject(top, "Clr ", colour));
    double green = 0, opacity = 0;
    EXPECT_TRUE(pxpsd::findDouble(colour, "Grn ", green));
    EXPECT_EQ(green, 20);
    EXPECT_TRUE(pxpsd::findDouble(top, "Opct", opacity));
    EXPECT_EQ(opacity, 50);
    EXPECT_FALSE(pxpsd::findDouble(top, "Nm  ", opacity));  // of another type
    EXPECT_FALSE(pxpsd::findDouble(top, "none", opacity));
}

TEST(Descriptor, CutShortOverclaimedAndSelfNestingEndTheLookup) {
    Bytes whole = head(1);
    putId(whole, "Clr ");
    putText(whole, "Objc");
    putBytes(whole, colourObject());
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        const pxpsd::Descriptor d = pxpsd::readDescriptor(whole.data(), whole.data() + cut);
        pxpsd::Descriptor colour;
        double red = 0;
        const bool found = pxpsd::findObject(d, "Clr ", colour) && pxpsd::findDouble(colour, "Bl  ", red);
        EXPECT_FALSE(found) << cut;
    }
    Bytes overclaimed = head(0xFFFFFFFFu);
    putDouble(overclaimed, "Rd  ", 1);
    double v = 0;
    const pxpsd::Descriptor o = pxpsd::readDescriptor(overclaimed.data(), overclaimed.data() + overclaimed.size());
    EXPECT_TRUE(pxpsd::findDouble(o, "Rd  ", v));
    EXPECT_FALSE(pxpsd::findDouble(o, "Grn ", v));
    // Objects inside objects, far deeper than the reader follows, each with
    // a long unicode count that would read past the end.
    Bytes deep;
    for (int k = 0; k < 5000; ++k) {
        Bytes h = head(1);
        putBytes(deep, h);
        putId(deep, "Clr ");
        putText(deep, "Objc");
    }
    putU32(deep, 0x7FFFFFFFu);
    const pxpsd::Descriptor d = pxpsd::readDescriptor(deep.data(), deep.data() + deep.size());
    pxpsd::Descriptor inner = d;
    int depth = 0;
    while (pxpsd::findObject(inner, "Clr ", inner)) ++depth;
    EXPECT_LE(depth, pxpsd::limits::kMaxDescriptorDepth);
    EXPECT_FALSE(pxpsd::findDouble(d, "Rd  ", v));
}

}  // namespace
}  // namespace pxtest

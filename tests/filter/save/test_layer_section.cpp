// The layer and mask section of a layered save, read back field by field by
// an independent reader: records, names, channel data, lengths, padding, and
// every request that must be refused before the section begins.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <climits>
#include <cstring>

#include "layer_host.h"
#include "psd/sections.h"
#include "psd/stream.h"
#include "save/layer_name.h"

namespace {

using pxtest::Bytes;
using savetest::LayerInput;
using savetest::LayerSet;
using savetest::ParsedLayer;
using savetest::ParsedSection;
using savetest::SaveShape;

// Header (30) and the resolution resource (4 + 28): where the section starts
// for saves without colour-mode data.
constexpr size_t kSectionStart = 62;

class LayerSaveSection : public ::testing::Test {
protected:
    void TearDown() override {
        KrnTestReset();
        EXPECT_EQ(KrnTestLiveAllocations(), liveAtStart);
        EXPECT_EQ(KrnTestOpenFiles(), 0);
    }
    int64_t liveAtStart = KrnTestLiveAllocations();
};

Bytes nameField(const std::string& text) {
    Bytes f(256, 0);
    f[0] = 255;
    std::memcpy(f.data() + 1, text.data(), text.size());
    return f;
}

// The section is whole, its two lengths agree, and the composite follows it.
void expectConsistent(const Bytes& file, const ParsedSection& s) {
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.sectionLength % 2, 0u);
    EXPECT_EQ(s.infoLength, s.sectionLength - (s.version == 2 ? 8 : 4));
    EXPECT_TRUE(s.end == s.dataEnd || (s.end == s.dataEnd + 1 && file[s.dataEnd] == 0)) << "pad";
    savetest::Decoded d = savetest::decodeFile(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.dataEnd, file.size());
}

void expectPlanes(const ParsedLayer& got, const savetest::ExpectedLayer& want) {
    ASSERT_EQ(got.width(), want.width);
    ASSERT_EQ(got.height(), want.height);
    ASSERT_EQ(got.channels.size(), want.planes.size());
    for (size_t j = 0; j < want.planes.size(); ++j) {
        const auto& ch = got.channels[j];
        EXPECT_EQ(ch.id, static_cast<int16_t>(j) - 1);
        EXPECT_EQ(ch.compression, 1);
        EXPECT_EQ(ch.length, ch.bytes) << "channel " << ch.id << " length field";
        EXPECT_EQ(ch.samples, want.planes[j]) << "channel " << ch.id;
    }
}

// The unicode name block a layer record carries.
Bytes luni(const std::u16string& units) {
    uint32_t data = 4 + 2 * static_cast<uint32_t>(units.size());
    uint32_t padded = (data + 3) / 4 * 4;
    Bytes b = {'8', 'B', 'I', 'M', 'l', 'u', 'n', 'i'};
    pxtest::putU32(b, padded);
    pxtest::putU32(b, static_cast<uint32_t>(units.size()));
    for (char16_t u : units) pxtest::putU16(b, u);
    b.resize(12 + padded, 0);
    return b;
}

TEST_F(LayerSaveSection, OneGreyLayerWithoutInfosCoversTheImage) {
    LayerSet layers;
    layers.add({.width = 10, .height = 4, .bpp = 8, .left = 3, .top = 9});
    auto s = savetest::saveLayers(layers, {.width = 10, .height = 4, .bpp = 8, .withInfos = false});
    ASSERT_EQ(s.rc, RC_SUCCESS);
    ParsedSection p = savetest::parseLayerSection(s.file);
    expectConsistent(s.file, p);
    ASSERT_EQ(p.count, 1);
    const ParsedLayer& l = p.layers[0];
    EXPECT_EQ((std::vector<int32_t>{l.top, l.left, l.bottom, l.right}), (std::vector<int32_t>{0, 0, 4, 10}));
    EXPECT_EQ(l.signature, "8BIM");
    EXPECT_EQ(l.blendKey, "norm");
    EXPECT_EQ(l.opacity, 255);
    EXPECT_EQ(l.clipping, 0);
    EXPECT_EQ(l.flags, 9);
    EXPECT_EQ(l.filler, 0);
    EXPECT_EQ(l.extraLength, 304u + luni(u"MORV  0").size());
    EXPECT_EQ(l.maskLength, 0u);
    EXPECT_EQ(l.rangesLength, 40u);
    Bytes ranges;
    for (int k = 0; k < 10; ++k) ranges.insert(ranges.end(), {0x00, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(l.ranges, ranges);
    EXPECT_EQ(l.nameField, nameField("MORV  0"));
    EXPECT_EQ(l.additional, luni(u"MORV  0"));
    expectPlanes(l, layers.expected[0]);
}

// Without infos the rectangle is the displayed size of the request's bitmap.
TEST_F(LayerSaveSection, WithoutInfosATransposedImageGivesTheDisplayedRectangle) {
    LayerSet layers;
    layers.add({.width = 4, .height = 6, .bpp = 24, .seed = 5});
    layers.add({.width = 6, .height = 4, .bpp = 24, .orientation = 8, .seed = 6});
    auto s = savetest::saveLayers(layers, {.width = 6, .height = 4, .bpp = 24, .withInfos = false, .orientation = 6});
    ASSERT_EQ(s.rc, RC_SUCCESS);
    ParsedSection p = savetest::parseLayerSection(s.file);
    ASSERT_TRUE(p.ok) << p.error;
    for (size_t i = 0; i < 2; ++i) {
        const ParsedLayer& l = p.layers[i];
        EXPECT_EQ((std::vector<int32_t>{l.top, l.left, l.bottom, l.right}), (std::vector<int32_t>{0, 0, 6, 4}));
        expectPlanes(l, layers.expected[i]);
    }
}

TEST_F(LayerSaveSection, TwoRgbLayersWriteFourChannelsEachInLayerOrder) {
    LayerSet layers;
    layers.add({.width = 5,
                .height = 3,
                .bpp = 24,
                .left = -2,
                .top = 1,
                .opacity = 128,
                .clipping = 1,
                .blendKey = "mul ",
                .name = u"Sky",
                .seed = 3});
    layers.add({.width = 7, .height = 2, .bpp = 24, .left = 40, .top = -6, .blendKey = "scrn", .seed = 4});
    auto s = savetest::saveLayers(layers, {.width = 6, .height = 4, .bpp = 24});
    ASSERT_EQ(s.rc, RC_SUCCESS);
    ParsedSection p = savetest::parseLayerSection(s.file);
    expectConsistent(s.file, p);
    ASSERT_EQ(p.count, 2);
    const ParsedLayer& a = p.layers[0];
    EXPECT_EQ((std::vector<int32_t>{a.top, a.left, a.bottom, a.right}), (std::vector<int32_t>{1, -2, 4, 3}));
    EXPECT_EQ(a.blendKey, "mul ");
    EXPECT_EQ(a.opacity, 128);
    EXPECT_EQ(a.clipping, 1);
    EXPECT_EQ(a.nameField, nameField("Sky"));
    const ParsedLayer& b = p.layers[1];
    EXPECT_EQ((std::vector<int32_t>{b.top, b.left, b.bottom, b.right}), (std::vector<int32_t>{-6, 40, -4, 47}));
    EXPECT_EQ(b.blendKey, "scrn");
    EXPECT_EQ(b.nameField, nameField("MORV  1"));
    // The reader walks the data in record order, so equal planes also mean
    // that layer 0's channels come first, each with its own size table.
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        expectPlanes(p.layers[i], layers.expected[i]);
    }
}

struct NameCase {
    const char* what;
    std::u16string name;  // empty with noInfo: no LayerInfo at all
    bool noInfo;
    int32_t index;
    std::string text;  // bytes after the length byte
    Bytes block;       // the unicode block
};

std::string times(const std::string& s, int n) {
    std::string r;
    for (int k = 0; k < n; ++k) r += s;
    return r;
}

// A name field and its unicode block as the writer writes them.
Bytes encodeName(const pxpsd::LayerName& name, bool fixed) {
    const std::string path = pxtest::tempPath("name");
    const int32_t file = KrnOpenFile(path.c_str(), KRN_O_CREAT | KRN_O_RDWR | KRN_O_TRUNC, KRN_S_IWRITE);
    EXPECT_GE(file, 0);
    pxpsd::FileWriter out(file);
    EXPECT_EQ(name.write(out, fixed), RC_SUCCESS);
    EXPECT_EQ(name.fieldBytes(fixed) + name.blockBytes(), out.tell());
    KrnCloseFile(file);
    Bytes bytes = pxtest::readFile(path);
    std::remove(path.c_str());
    return bytes;
}

// The classic save's form for a layer's info.
Bytes encodeClassicName(const LayerInfo* info, int32_t index) {
    pxpsd::LayerName name;
    EXPECT_EQ(name.fromUtf16(info != nullptr ? info->name : nullptr, index), RC_SUCCESS);
    return encodeName(name, true);
}

// Both entry points name a layer through one encoder: the same name, given
// as the extension's UTF-8 or as the classic UTF-16, gives the same Pascal
// text and the same unicode block; only the field's form differs.
TEST(LayerSaveNames, UtfEightAndSixteenGiveOneName) {
    const std::u16string euro86(86, u'\u20ac');
    const std::u16string names[] = {u"Sky", u"Caf\u00e9", u"\U0001F600 grin", euro86, u"\u00c5ngstr\u00f6m"};
    for (const std::u16string& n : names) {
        LayerInfo info{};
        for (size_t k = 0; k < n.size(); ++k) info.name[k] = n[k];
        std::string utf8;
        for (size_t k = 0; k < n.size(); ++k) {
            char32_t c = n[k];
            if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (n[++k] - 0xDC00);
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else if (c < 0x800) {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (c >> 18));
                utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        SCOPED_TRACE(utf8);
        pxpsd::LayerName wide, narrow;
        ASSERT_EQ(wide.fromUtf16(info.name, 0), RC_SUCCESS);
        ASSERT_EQ(narrow.fromUtf8(utf8.c_str()), RC_SUCCESS);
        const Bytes classic = encodeName(wide, true);
        const Bytes extension = encodeName(narrow, false);
        const size_t field = static_cast<size_t>(narrow.fieldBytes(false));
        // The same text after each length byte, the same block after each field.
        const size_t text = extension[0];
        EXPECT_EQ(Bytes(classic.begin() + 1, classic.begin() + 1 + text),
                  Bytes(extension.begin() + 1, extension.begin() + 1 + text));
        if (text < 255) {
            EXPECT_EQ(classic[1 + text], 0);
        }
        EXPECT_EQ(Bytes(classic.begin() + 256, classic.end()), Bytes(extension.begin() + field, extension.end()));
        EXPECT_EQ(Bytes(classic.begin() + 256, classic.end()), luni(n));
    }
}

TEST(LayerSaveNames, FieldAndUnicodeBlockPerName) {
    std::u16string e200(200, u'\u00e9'), euro85(85, u'\u20ac'), euro86(86, u'\u20ac');
    std::u16string smiles;
    for (int k = 0; k < 64; ++k) smiles += u"\U0001F600";
    std::u16string x260(260, u'x');
    const NameCase cases[] = {
        {"ascii", u"Sky", false, 0, "Sky", luni(u"Sky")},
        {"no info, index 0", u"", true, 0, "MORV  0", luni(u"MORV  0")},
        {"no info, index 12", u"", true, 12, "MORV 12", luni(u"MORV 12")},
        {"no info, index 1000", u"", true, 1000, "MORV1000", luni(u"MORV1000")},
        {"empty name", u"", false, 7, "MORV  7", luni(u"MORV  7")},
        {"lone high surrogate",
         u"a\xD800"
         u"b",
         false, 3, "MORV  3", luni(u"MORV  3")},
        {"lone low surrogate",
         u"\xDC00"
         u"a",
         false, 4, "MORV  4", luni(u"MORV  4")},
        {"high surrogate last", u"ab\xD83D", false, 5, "MORV  5", luni(u"MORV  5")},
        {"two-byte characters", u"Caf\u00e9", false, 0, "Caf\xC3\xA9", luni(u"Caf\u00e9")},
        {"one unit pads the block", u"\u00dc", false, 0, "\xC3\x9C", luni(u"\u00dc")},
        {"cut before half a character", e200, false, 0, times("\xC3\xA9", 127), luni(e200)},
        {"255 bytes exactly", euro85, false, 0, times("\xE2\x82\xAC", 85), luni(euro85)},
        {"three-byte cut", euro86, false, 0, times("\xE2\x82\xAC", 85), luni(euro86)},
        {"surrogate pairs", smiles, false, 0, times("\xF0\x9F\x98\x80", 63), luni(smiles)},
        {"no terminator", x260, false, 0, std::string(255, 'x'), luni(x260.substr(0, PX_LAYER_NAME_UNITS))},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        LayerInfo info{};
        for (size_t k = 0; k < c.name.size(); ++k) info.name[k] = c.name[k];
        const Bytes got = encodeClassicName(c.noInfo ? nullptr : &info, c.index);
        ASSERT_EQ(got.size(), 256 + c.block.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 256), nameField(c.text));
        EXPECT_EQ(Bytes(got.begin() + 256, got.end()), c.block);
    }
}

// The unicode block sits in the record's extra data and the next record
// and the channel data are still found by the lengths.
TEST_F(LayerSaveSection, UnicodeNameBlockFollowsTheNameField) {
    LayerSet layers;
    layers.add({.width = 3, .height = 2, .bpp = 8, .name = u"\u00c5ngstr\u00f6m"});
    layers.add({.width = 2, .height = 2, .bpp = 8, .name = u"plain"});
    auto s = savetest::saveLayers(layers, {.bpp = 8});
    ASSERT_EQ(s.rc, RC_SUCCESS);
    ParsedSection p = savetest::parseLayerSection(s.file);
    expectConsistent(s.file, p);
    EXPECT_EQ(savetest::nameText(p.layers[0]), "\xC3\x85ngstr\xC3\xB6m");
    EXPECT_EQ(p.layers[0].additional, luni(u"\u00c5ngstr\u00f6m"));
    EXPECT_EQ(p.layers[0].extraLength, 304u + luni(u"\u00c5ngstr\u00f6m").size());
    EXPECT_EQ(p.layers[1].extraLength, 304u + luni(u"plain").size());
    for (size_t i = 0; i < 2; ++i) expectPlanes(p.layers[i], layers.expected[i]);
}

struct Refusal {
    const char* what;
    int32_t saveBpp;
    std::vector<LayerInput> layers;
    std::function<void(LayerSet&, SaveRequest&)> tweak;
    int32_t rc;
};

// Every refusal comes before the first byte of the section: the file ends
// with the resources.
TEST_F(LayerSaveSection, RefusalsComeBeforeTheSection) {
    const LayerInput rgb{.width = 4, .height = 3, .bpp = 24};
    const LayerInput grey{.width = 4, .height = 3, .bpp = 8};
    auto withTransparency = [](int32_t w, int32_t h, int32_t bpp) {
        return [=](LayerSet& set, SaveRequest&) {
            auto t = std::make_unique<savetest::Bitmap>(w, h, bpp);
            set.infos[1].transparency = &t->h;
            set.transparencies.push_back(std::move(t));
        };
    };
    const Refusal cases[] = {
        {"count above the list", 24, {rgb}, [](LayerSet&, SaveRequest& r) { r.layerCount = 2; }, RC_BAD_PARAMETER},
        {"count below the list", 24, {rgb, rgb}, [](LayerSet&, SaveRequest& r) { r.layerCount = 1; }, RC_BAD_PARAMETER},
        {"negative count", 24, {rgb}, [](LayerSet&, SaveRequest& r) { r.layerCount = -1; }, RC_BAD_PARAMETER},
        {"1-bit save", 1, {grey}, {}, RC_BAD_PARAMETER},
        {"8-bit save, 24-bit layer", 8, {grey, rgb}, {}, RC_BAD_PARAMETER},
        {"24-bit save, 8-bit layer", 24, {rgb, grey}, {}, RC_BAD_PARAMETER},
        {"24-bit save, 16-bit layer", 24, {rgb, {.width = 4, .height = 3, .bpp = 16}}, {}, RC_BAD_PARAMETER},
        {"8-bit save, 1-bit layer", 8, {{.width = 4, .height = 3, .bpp = 1}}, {}, RC_BAD_PARAMETER},
        {"transparency too narrow", 24, {rgb, rgb}, withTransparency(3, 3, 8), RC_BAD_PARAMETER},
        {"transparency too high", 24, {rgb, rgb}, withTransparency(4, 4, 8), RC_BAD_PARAMETER},
        {"transparency of 24 bits", 24, {rgb, rgb}, withTransparency(4, 3, 24), RC_BAD_PARAMETER},
        {"transparency of 1 bit", 24, {rgb, rgb}, withTransparency(4, 3, 1), RC_BAD_PARAMETER},
        {"transparency with width and height exchanged", 24, {rgb, rgb}, withTransparency(3, 4, 8), RC_BAD_PARAMETER},
        {"no infos, layer not the image size",
         24,
         {rgb, {.width = 5, .height = 3}},
         [](LayerSet&, SaveRequest& r) { r.layerInfos = nullptr; },
         RC_BAD_PARAMETER},
        {"bottom past 32 bits", 24, {rgb, {.width = 4, .height = 3, .top = INT32_MAX - 2}}, {}, RC_BAD_PARAMETER},
        {"right past 32 bits", 24, {{.width = 4, .height = 3, .left = INT32_MAX - 3}}, {}, RC_BAD_PARAMETER},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        LayerSet set;
        for (const LayerInput& input : c.layers) set.add(input);
        SaveShape shape{.width = 4, .height = 3, .bpp = c.saveBpp};
        shape.tweak = [&](SaveRequest& r) {
            if (c.tweak) c.tweak(set, r);
        };
        auto s = savetest::saveLayers(set, shape);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.hostReleases, 1);
        EXPECT_EQ(s.file.size(), kSectionStart);
    }
}

// The stored count is signed 16 bits: one layer more than it holds is
// refused rather than written as a negative count.
TEST_F(LayerSaveSection, CountBeyondSixteenBitsIsRefused) {
    LayerSet set;
    savetest::Bitmap dot(1, 1, 24);
    for (int k = 0; k < 32768; ++k) set.addBitmap(dot.h);
    auto s = savetest::saveLayers(set, {.width = 1, .height = 1, .bpp = 24, .withInfos = false});
    EXPECT_EQ(s.rc, RC_BAD_PARAMETER);
    EXPECT_EQ(s.file.size(), kSectionStart);
}

// A layer longer than a version-1 side makes the file version 2, with
// 8-byte lengths and 4-byte row sizes; the composite stays small.
TEST_F(LayerSaveSection, LongLayersMakeVersionTwo) {
    struct SideCase {
        int32_t width, height;
        uint16_t version;
    };
    for (const SideCase& c :
         {SideCase{30000, 2, 1}, SideCase{30001, 2, 2}, SideCase{32512, 2, 2}, SideCase{3, 30001, 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        LayerSet set;
        set.add({.width = c.width, .height = c.height, .bpp = 8});
        auto s = savetest::saveLayers(set, {.bpp = 8});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ParsedSection p = savetest::parseLayerSection(s.file);
        EXPECT_EQ(p.version, c.version);
        expectConsistent(s.file, p);
        expectPlanes(p.layers[0], set.expected[0]);
    }
    // Past the version-2 limit nothing is written at all.
    LayerSet set;
    set.add({.width = 300001, .height = 1, .bpp = 8});
    auto s = savetest::saveLayers(set, {.bpp = 8});
    EXPECT_EQ(s.rc, RC_BAD_PARAMETER);
    EXPECT_TRUE(s.file.empty());
}

TEST_F(LayerSaveSection, NoListWritesTheEmptySection) {
    LayerSet set;
    set.add({});
    auto s = savetest::saveLayers(set, {.tweak = [](SaveRequest& r) { r.layerList = nullptr; }});
    ASSERT_EQ(s.rc, RC_SUCCESS);
    EXPECT_EQ(Bytes(s.file.begin() + kSectionStart, s.file.begin() + kSectionStart + 4), (Bytes{0, 0, 0, 0}));
    savetest::Decoded d = savetest::decodeFile(s.file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.dataEnd, s.file.size());
}

// Sections of both parities: an odd one gets the pad byte, and the layer-info
// length is always the section length less its own 4 bytes.
TEST_F(LayerSaveSection, OddSectionsArePadded) {
    bool sawOdd = false, sawEven = false;
    for (int32_t w = 7; w <= 14; ++w) {
        SCOPED_TRACE("width " + std::to_string(w));
        LayerSet set;
        set.add({.width = w, .height = 1, .bpp = 8, .seed = static_cast<uint32_t>(w)});
        auto s = savetest::saveLayers(set, {.bpp = 8});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ParsedSection p = savetest::parseLayerSection(s.file);
        expectConsistent(s.file, p);
        uint64_t unpadded = p.dataEnd - (p.start + 4);
        (unpadded % 2 ? sawOdd : sawEven) = true;
        EXPECT_EQ(p.sectionLength, unpadded + unpadded % 2);
    }
    EXPECT_TRUE(sawOdd);
    EXPECT_TRUE(sawEven);
}

// A layer bitmap stored transposed is written as displayed: its rectangle
// trades width and height, and so do its planes and the opaque channel made
// for it.
TEST_F(LayerSaveSection, TransposedLayersTakeTheDisplayedRectangle) {
    for (int32_t o : {4, 5, 6, 7, 8}) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        LayerSet set;
        set.add({.width = 30, .height = 20, .bpp = 24, .orientation = o, .left = 5, .top = 7, .seed = 11});
        set.add({.width = 30, .height = 20, .bpp = 24, .orientation = o, .transparency = true, .seed = 12});
        auto s = savetest::saveLayers(set, {.bpp = 24});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ParsedSection p = savetest::parseLayerSection(s.file);
        expectConsistent(s.file, p);
        const ParsedLayer& l = p.layers[0];
        bool t = o >= 5;
        EXPECT_EQ((std::vector<int32_t>{l.top, l.left, l.bottom, l.right}),
                  (std::vector<int32_t>{7, 5, t ? 37 : 27, t ? 25 : 35}));
        for (size_t i = 0; i < 2; ++i) expectPlanes(p.layers[i], set.expected[i]);
    }
}

// Layers without pixels still have every announced channel, as a raw
// channel of no rows, so that the layers after them read whole.
TEST_F(LayerSaveSection, EmptyLayersKeepRecordAndDataInStep) {
    for (int32_t bpp : {8, 24}) {
        SCOPED_TRACE("bpp " + std::to_string(bpp));
        LayerSet set;
        set.add({.width = 3, .height = 2, .bpp = bpp, .seed = 1});
        set.add({.width = 0, .height = 5, .bpp = bpp, .left = 2, .top = 2});
        set.add({.width = 4, .height = 0, .bpp = bpp});
        set.add({.width = 2, .height = 2, .bpp = bpp, .seed = 2});
        auto s = savetest::saveLayers(set, {.bpp = bpp});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ParsedSection p = savetest::parseLayerSection(s.file);
        expectConsistent(s.file, p);
        for (size_t i : {1u, 2u}) {
            for (const auto& ch : p.layers[i].channels) {
                EXPECT_EQ(ch.length, 2u);
                EXPECT_EQ(ch.compression, 0);
                EXPECT_EQ(ch.bytes, 2u);
            }
        }
        expectPlanes(p.layers[0], set.expected[0]);
        expectPlanes(p.layers[3], set.expected[3]);
        // The module's own reader finds the records' count.
        std::string path = pxtest::writeTempFile(s.file, "empty-layers");
        int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, 0);
        int16_t stored = 0;
        ASSERT_EQ(pxpsd::readLayerCount(file, stored), RC_SUCCESS);
        EXPECT_EQ(stored, 4);
        KrnCloseFile(file);
        std::remove(path.c_str());
    }
}

// What the layers are made of: 32-bit layers give their colour and not their
// fourth byte; a transparency is taken as displayed, whatever its own
// orientation; a transparency record without storage means opaque.
TEST_F(LayerSaveSection, ChannelSources) {
    BitmapHandle noStorage{};
    KrnInitBitmap(&noStorage, PX_BITMAP_STRUCT_SIZE, 2, 2, 24);
    for (int32_t bpp : {8, 24}) {
        SCOPED_TRACE("bpp " + std::to_string(bpp));
        LayerSet set;
        set.add({.width = 6, .height = 3, .bpp = bpp == 8 ? 8 : 32, .seed = 21});
        set.add({.width = 6, .height = 3, .bpp = bpp, .transparency = true, .seed = 22});
        set.add({.width = 6, .height = 3, .bpp = bpp, .seed = 23});
        set.add({.width = 6, .height = 3, .bpp = bpp, .transparency = true, .transparencyOrientation = 7, .seed = 24});
        set.add({.width = 6,
                 .height = 3,
                 .bpp = bpp,
                 .orientation = 5,
                 .transparency = true,
                 .transparencyOrientation = 3,
                 .seed = 25});
        set.infos[2].transparency = &noStorage;
        auto s = savetest::saveLayers(set, {.bpp = bpp});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ParsedSection p = savetest::parseLayerSection(s.file);
        expectConsistent(s.file, p);
        for (size_t i = 0; i < set.expected.size(); ++i) {
            SCOPED_TRACE("layer " + std::to_string(i));
            expectPlanes(p.layers[i], set.expected[i]);
        }
    }
}

// The list's bitmaps and the host's transparency bitmaps are read, never
// changed or released: after the save they hold what they held.
TEST_F(LayerSaveSection, HostBitmapsAreLeftAsTheyWere) {
    LayerSet set;
    set.add({.width = 5, .height = 4, .bpp = 24, .orientation = 6, .transparency = true, .seed = 31});
    set.add({.width = 5, .height = 4, .bpp = 24, .orientation = 3, .seed = 32});
    std::vector<Bytes> before;
    auto snapshot = [&] {
        std::vector<Bytes> all;
        for (int32_t i = 0; i < 2; ++i) {
            BitmapHandle item{};
            KrnGetBitmapListItem(set.list, i, &item, PX_BITMAP_STRUCT_SIZE);
            all.emplace_back(item.pixels, item.pixels + item.height * item.bytesPerLine);
            all.push_back({static_cast<uint8_t>(item.orientation), static_cast<uint8_t>(item.width)});
            KrnFreeBitmap(&item);
        }
        const BitmapHandle& t = set.transparencies[0]->h;
        all.emplace_back(t.pixels, t.pixels + t.height * t.bytesPerLine);
        all.push_back({static_cast<uint8_t>(t.flags), static_cast<uint8_t>(t.orientation)});
        return all;
    };
    before = snapshot();
    auto s = savetest::saveLayers(set, {.bpp = 24});
    ASSERT_EQ(s.rc, RC_SUCCESS);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace

// The layer records as the tree reads them from built files: count, record
// positions, masks, the file position it leaves, and truncated records.
#include <gtest/gtest.h>

#include <px/kernel_testing.h>

#include <vector>

#include "info_harness.h"
#include "layer_host.h"
#include "psd/sections.h"
#include "psd/tree.h"

namespace pxtest {
namespace {

using pxpsd::TreeNode;

using Table = LayerRecords;

Table readTable(int32_t handle) { return readLayerRecords(handle); }

Table readTable(const Bytes& bytes) {
    TempFile file(bytes);
    OpenedFile open(file.path());
    return readTable(open.handle());
}

Layer maskedLayer(int32_t top, int32_t left, int32_t bottom, int32_t right, Bytes mask) {
    Layer l = plainLayer(top, left, bottom, right);
    l.maskData = std::move(mask);
    return l;
}

Bytes maskRect(int32_t top, int32_t left, int32_t bottom, int32_t right, size_t total) {
    Bytes m;
    for (int32_t v : {top, left, bottom, right}) putU32(m, static_cast<uint32_t>(v));
    m.resize(total, 0);
    return m;
}

TEST(LayerTable, RecordsWithPositionsAndMasks) {
    PsdBuilder b = rgbFile(8, 8);
    b.colorModeData.assign(768, 0);
    b.resource(1005, Bytes(16, 0));
    b.layers.push_back(plainLayer(1, 2, 3, 5));
    b.layers.push_back(maskedLayer(0, 0, 4, 4, maskRect(-1, -2, 7, 9, 20)));
    Layer third = plainLayer(4, 4, 4, 9);  // empty rectangle: recorded as is
    third.channels.clear();
    third.channel(-1, {}, 0).channel(0, {}, 0).channel(1, {}, 0);
    b.layers.push_back(third);
    Table t = readTable(b.build());
    ASSERT_EQ(t.countResult, RC_SUCCESS);
    ASSERT_EQ(t.fillResult, RC_SUCCESS);
    ASSERT_EQ(t.layerCount, 3);

    uint32_t first = 30 + 768 + 4 + static_cast<uint32_t>(b.resources.size()) + 10;
    uint32_t extraOfPlain = 4 + 4 + 8;  // mask length, ranges length, "layer" padded to 8
    uint32_t second = first + 18 + 6 + 12 + 4 + extraOfPlain;
    uint32_t third_ = second + 18 + 6 + 12 + 4 + extraOfPlain + 20;
    struct Expect {
        uint32_t recordStart;
        int32_t top, left, bottom, right;
        uint16_t channels;
        int32_t hasMask, maskTop, maskLeft, maskBottom, maskRight;
    };
    const Expect expected[] = {
        {first, 1, 2, 3, 5, 1, 0, 0, 0, 0, 0},
        {second, 0, 0, 4, 4, 1, 1, -1, -2, 7, 9},
        {third_, 4, 4, 4, 9, 3, 0, 0, 0, 0, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TreeNode& r = t.records[i];
        const Expect& e = expected[i];
        EXPECT_EQ(r.recordStart, e.recordStart);
        EXPECT_EQ(r.top, e.top);
        EXPECT_EQ(r.left, e.left);
        EXPECT_EQ(r.bottom, e.bottom);
        EXPECT_EQ(r.right, e.right);
        EXPECT_EQ(r.channelCount, e.channels);
        EXPECT_EQ(r.maskRect.present, e.hasMask);
        EXPECT_EQ(r.maskRect.top, e.maskTop);
        EXPECT_EQ(r.maskRect.left, e.maskLeft);
        EXPECT_EQ(r.maskRect.bottom, e.maskBottom);
        EXPECT_EQ(r.maskRect.right, e.maskRight);
    }
}

TEST(LayerTable, AnyNonZeroMaskLengthTakesTheNext16Bytes) {
    // A 4-byte mask length and no room for a rectangle: the edges come from
    // the bytes that follow the length, whatever they are.
    Layer l = plainLayer(0, 0, 1, 1);
    l.maskData = {0, 0, 0, 9};
    l.blendingRanges = {0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7};
    PsdBuilder b = rgbFile();
    b.layers = {l, plainLayer(3, 3, 5, 5)};
    Table t = readTable(b.build());
    ASSERT_EQ(t.fillResult, RC_SUCCESS);
    EXPECT_EQ(t.records[0].maskRect.present, 1);
    EXPECT_EQ(t.records[0].maskRect.top, 9);
    EXPECT_EQ(t.records[0].maskRect.left, 12);  // the blending-ranges length
    EXPECT_EQ(t.records[0].maskRect.bottom, 5);
    EXPECT_EQ(t.records[0].maskRect.right, 6);
    EXPECT_EQ(t.records[1].top, 3) << "the next record follows the extra data";
}

TEST(LayerTable, StoredCounts) {
    struct Case {
        const char* what;
        bool section;
        std::optional<int16_t> stored;
        uint16_t layerCount;
    };
    const Case cases[] = {
        {"no layer section", false, std::nullopt, 0},
        {"stored 0", true, 0, 0},
        {"stored -3", true, -3, 3},
        {"stored -1", true, -1, 1},
        {"stored 32767", true, 32767, 32767},
        {"stored -32768", true, INT16_MIN, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = rgbFile();
        b.writeLayerSection = c.section;
        b.layerCountOverride = c.stored;
        TempFile file(b.build());
        OpenedFile open(file.path());
        EXPECT_EQ(readLayerRecords(open.handle()).layerCount, c.layerCount);
        int16_t stored = 99;
        ASSERT_EQ(pxpsd::readLayerCount(open.handle(), stored), RC_SUCCESS);
        EXPECT_EQ(stored, c.stored.value_or(0));
    }
    // A count of 0 reads nothing, even with no records present.
    PsdBuilder empty = rgbFile();
    TempFile file(empty.build());
    OpenedFile open(file.path());
    pxpsd::LayerTree tree;
    EXPECT_EQ(pxpsd::readLayerTree(open.handle(), 1, tree, pxpsd::TreeDetail::kRecords), RC_SUCCESS);
    EXPECT_EQ(tree.count, 0);
}

TEST(LayerTable, NegativeCountReadsTheSameRecords) {
    PsdBuilder b = rgbFile();
    b.layers = {plainLayer(0, 0, 1, 1), plainLayer(1, 2, 3, 4), plainLayer(5, 6, 7, 8)};
    Table positive = readTable(b.build());
    b.layerCountOverride = -3;
    Table negative = readTable(b.build());
    ASSERT_EQ(negative.fillResult, RC_SUCCESS);
    ASSERT_EQ(negative.layerCount, 3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(negative.records[i].recordStart, positive.records[i].recordStart);
        EXPECT_EQ(negative.records[i].right, positive.records[i].right);
    }
}

TEST(LayerTable, LeavesTheFilePositionAsItFoundIt) {
    PsdBuilder b = rgbFile();
    b.colorModeData.assign(768, 0);
    b.layers = {plainLayer(0, 0, 1, 1), plainLayer(1, 2, 3, 4)};
    Bytes bytes = b.build();
    TempFile file(bytes);
    OpenedFile open(file.path());
    for (int32_t at : {0, 5, 29, 100, static_cast<int32_t>(bytes.size()), 1 << 20}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(KrnSeekFile(open.handle(), at, KRN_SEEK_SET), at);
        Table t = readTable(open.handle());
        ASSERT_EQ(t.fillResult, RC_SUCCESS);
        EXPECT_EQ(KrnSeekFile(open.handle(), 0, KRN_SEEK_CUR), at);
        int64_t section = 0;
        ASSERT_EQ(pxpsd::findLayerSection(open.handle(), section), RC_SUCCESS);
        EXPECT_EQ(section, 30 + 768 + 4);
        EXPECT_EQ(KrnSeekFile(open.handle(), 0, KRN_SEEK_CUR), at);
    }
    // The next read continues where the caller stood.
    ASSERT_EQ(KrnSeekFile(open.handle(), 0, KRN_SEEK_SET), 0);
    ASSERT_EQ(readLayerRecords(open.handle()).fillResult, RC_SUCCESS);
    char signature[4];
    ASSERT_EQ(KrnReadFile(open.handle(), signature, 4), 4);
    EXPECT_EQ(std::string(signature, 4), "8BPS");
}

TEST(LayerTable, FileEndingInsideTheRecordsFails) {
    PsdBuilder b = rgbFile();
    Layer masked = maskedLayer(0, 0, 2, 2, maskRect(0, 0, 2, 2, 20));
    b.layers = {plainLayer(0, 0, 1, 1), masked};
    Bytes whole = b.build();
    Table t = readTable(whole);
    ASSERT_EQ(t.fillResult, RC_SUCCESS);
    size_t secondEnd = t.records[1].recordStart + 18 + 6 + 12 + 4 + 4 + 20;
    // Every cut from the count to the end of the second record's mask
    // rectangle falls inside a field the reader needs.
    for (size_t length = 34 + 10; length < secondEnd - 4; ++length) {
        SCOPED_TRACE(length);
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        Table c = readTable(cut);
        ASSERT_EQ(c.countResult, RC_SUCCESS);
        EXPECT_EQ(c.fillResult, RC_READ_FAILED);
    }
}

TEST(LayerTable, HugeLengthsFailRatherThanStepBack) {
    struct Case {
        const char* what;
        std::optional<uint32_t> colorMode, resources, extra;
    };
    const Case cases[] = {
        {"colour-mode length 0xFFFFFFF0", 0xFFFFFFF0u, std::nullopt, std::nullopt},
        {"resources length 0x80000000", std::nullopt, 0x80000000u, std::nullopt},
        {"extra-data length 0xFFFFFFFF", std::nullopt, std::nullopt, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = rgbFile();
        b.colorModeLengthOverride = c.colorMode;
        b.resourcesLengthOverride = c.resources;
        Layer l = plainLayer(0, 0, 1, 1);
        l.extraLengthOverride = c.extra;
        b.layers = {l, plainLayer(0, 0, 1, 1)};
        Table t = readTable(b.build());
        if (c.extra) {
            ASSERT_EQ(t.countResult, RC_SUCCESS);
            EXPECT_EQ(t.fillResult, RC_READ_FAILED);
        } else {
            EXPECT_EQ(t.countResult, RC_READ_FAILED);
        }
    }
}

// Mask data that claim more than the record's extra data hold: the layer
// load reads the record as it always has (the rectangle from the 16 bytes
// after the length), while the whole tree, which reads the extra data
// block by block, refuses it.
TEST(LayerTable, RecordsDetailReadsWhatTheWholeTreeRefuses) {
    Layer l = maskedLayer(0, 0, 2, 2, maskRect(1, 1, 2, 2, 20));
    l.extraLengthOverride = 8;
    PsdBuilder b = rgbFile();
    b.layers = {l};
    TempFile file(b.build());
    OpenedFile open(file.path());
    const Table records = readTable(open.handle());
    ASSERT_EQ(records.fillResult, RC_SUCCESS);
    ASSERT_EQ(records.layerCount, 1);
    EXPECT_EQ(records.records[0].maskRect.present, 1);
    EXPECT_EQ(records.records[0].maskRect.top, 1);
    EXPECT_EQ(records.records[0].maskRect.right, 2);
    EXPECT_EQ(records.records[0].extraEnd - records.records[0].extraStart, 8);
    pxpsd::LayerTree whole;
    EXPECT_EQ(pxpsd::readLayerTree(open.handle(), 1, whole), RC_BAD_FORMAT);
    EXPECT_EQ(whole.count, 0);
}

}  // namespace
}  // namespace pxtest

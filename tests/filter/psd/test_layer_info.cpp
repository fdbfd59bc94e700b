// fltInfo's layer count and layer requests.
#include <gtest/gtest.h>

#include <climits>

#include "info_harness.h"

namespace pxtest {
namespace {

// A 24-bit 40 x 30 file with the given layers.
PsdBuilder layeredFile(std::vector<Layer> layers) {
    PsdBuilder b = rgbFile(40, 30);
    b.layers = std::move(layers);
    return b;
}

// The file of the 5 x 20 example, after another layer.
PsdBuilder twoLayers() { return layeredFile({plainLayer(0, 0, 2, 3), plainLayer(10, 20, 30, 25)}); }

bool layerInfoUntouched(const LayerInfo& layer) {
    LayerInfo pristine = sentinelFilled<LayerInfo>();
    return std::memcmp(&layer, &pristine, sizeof layer) == 0;
}

TEST(LayerInfoRequest, IndexCases) {
    struct Case {
        const char* what;
        std::optional<int32_t> index;
        bool layerValues;
        int32_t width, height;
        uint32_t sizeInBytes;
        int32_t top, left;
    };
    const uint32_t compositeSize = 30 * 120;
    const Case cases[] = {
        {"no layer request", std::nullopt, false, 40, 30, compositeSize, 0, 0},
        {"index -1", -1, false, 40, 30, compositeSize, 0, 0},
        {"index INT_MIN", INT_MIN, false, 40, 30, compositeSize, 0, 0},
        {"index = count", 2, false, 40, 30, compositeSize, 0, 0},
        {"index INT_MAX", INT_MAX, false, 40, 30, compositeSize, 0, 0},
        {"layer 0", 0, true, 3, 2, 2 * 12, 0, 0},
        {"layer 1: 5 x 20 at 24 bits", 1, true, 5, 20, 320, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InfoCall call = infoOf(twoLayers().build(), c.index);
        ASSERT_EQ(call.result, RC_SUCCESS);
        EXPECT_EQ(call.info.layerCount, 2);
        EXPECT_EQ(call.info.bitsPerPixel, 24);
        EXPECT_EQ(call.info.width, c.width);
        EXPECT_EQ(call.info.height, c.height);
        EXPECT_EQ(call.info.sizeInBytes, c.sizeInBytes);
        if (!c.layerValues) {
            EXPECT_TRUE(layerInfoUntouched(call.layer));
            continue;
        }
        EXPECT_EQ(call.layer.top, c.top);
        EXPECT_EQ(call.layer.left, c.left);
        LayerInfo rest = call.layer;
        rest.top = rest.left = kSentinel;
        EXPECT_TRUE(layerInfoUntouched(rest)) << "only top and left are written";
    }
}

TEST(LayerInfoRequest, OptionsWithoutLayerInfoAreNoRequest) {
    PsdBuilder b = twoLayers();
    TempFile file(b.build());
    OpenedFile open(file.path());
    FileInfo info = sentinelFilled<FileInfo>();
    LoadRequest options = sentinelFilled<LoadRequest>();
    options.layerIndex = 1;
    options.layerInfo = nullptr;
    InfoRequest request{open.handle(), &info, &options};
    ASSERT_EQ(fltInfo(&request), RC_SUCCESS);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.layerCount, 2);
}

TEST(LayerInfoCount, StoredCountsAndEmptySections) {
    struct Case {
        const char* what;
        PsdBuilder file;
        int32_t layerCount;
    };
    PsdBuilder negative = layeredFile({plainLayer(0, 0, 1, 1), plainLayer(0, 0, 1, 1), plainLayer(4, 5, 6, 9)});
    negative.layerCountOverride = -3;
    PsdBuilder emptySection = rgbFile(40, 30);
    PsdBuilder zeroCount = rgbFile(40, 30);
    zeroCount.writeLayerSection = true;
    PsdBuilder mostNegative = rgbFile(40, 30);
    mostNegative.writeLayerSection = true;
    mostNegative.layerCountOverride = INT16_MIN;
    const Case cases[] = {
        {"stored -3", negative, 3},
        {"section length 0", emptySection, 0},
        {"stored count 0", zeroCount, 0},
        {"stored -32768", mostNegative, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InfoCall call = infoOf(c.file.build());
        ASSERT_EQ(call.result, RC_SUCCESS);
        EXPECT_EQ(call.info.layerCount, c.layerCount);
    }
    // A negative count reads the records exactly as a positive one.
    InfoCall third = infoOf(negative.build(), 2);
    ASSERT_EQ(third.result, RC_SUCCESS);
    EXPECT_EQ(third.info.width, 4);
    EXPECT_EQ(third.info.height, 2);
    EXPECT_EQ(third.layer.top, 4);
    EXPECT_EQ(third.layer.left, 5);
    // Without layers a request is answered with the composite's values.
    InfoCall none = infoOf(emptySection.build(), 0);
    ASSERT_EQ(none.result, RC_SUCCESS);
    EXPECT_EQ(none.info.width, 40);
    EXPECT_TRUE(layerInfoUntouched(none.layer));
}

TEST(LayerInfoRequest, RecordsAreFoundByTheirLengths) {
    Layer first = plainLayer(0, 0, 2, 2);
    first.name = std::string(200, 'n');
    first.additional.assign(1001, 0xEE);  // tagged blocks of any size
    first.maskData.assign(20, 0);
    first.blendingRanges.assign(40, 0xFF);
    Layer second = plainLayer(-7, -3, 5, 6);
    second.channels.clear();
    for (int16_t id : {-1, 0, 1, 2}) second.channel(id, Bytes(12 * 9, 1), 1);
    InfoCall call = infoOf(layeredFile({first, second}).build(), 1);
    ASSERT_EQ(call.result, RC_SUCCESS);
    EXPECT_EQ(call.info.width, 9);
    EXPECT_EQ(call.info.height, 12);
    EXPECT_EQ(call.info.sizeInBytes, 12u * 28u);
    EXPECT_EQ(call.layer.top, -7);
    EXPECT_EQ(call.layer.left, -3);
}

TEST(LayerInfoRequest, LayerSizeUsesTheCompositeDepth) {
    PsdBuilder b = layeredFile({plainLayer(0, 0, 3, 5)});
    b.depth = 16;  // 48 bits per pixel: rows of 30 bytes padded to 32
    InfoCall call = infoOf(b.build(), 0);
    ASSERT_EQ(call.result, RC_SUCCESS);
    EXPECT_EQ(call.info.bitsPerPixel, 48);
    EXPECT_EQ(call.info.sizeInBytes, 3u * 32u);
}

TEST(LayerInfoRequest, ExtremeRectanglesWrapWithoutOverflow) {
    Layer l;
    l.top = INT32_MIN;
    l.bottom = INT32_MAX;
    l.left = INT32_MAX;
    l.right = INT32_MIN;
    InfoCall call = infoOf(layeredFile({l}).build(), 0);
    ASSERT_EQ(call.result, RC_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t>(call.info.height), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(call.info.width), 1u);
    EXPECT_EQ(call.layer.top, INT32_MIN);
    EXPECT_EQ(call.layer.left, INT32_MAX);
}

TEST(LayerInfoFailures, FieldsLeftByEachStage) {
    // Section lengths that lie put the compression code inside the layer
    // section, so the count or the records can be cut off while everything
    // before them reads. No colour data, no resources: the section is at 34.
    const size_t section = 34;
    PsdBuilder countCut = twoLayers();
    countCut.layerSectionLengthOverride = 1;         // code read from the info length
    countCut.layerInfoLengthOverride = 0x00FFFFFFu;  // ... which makes it non-zero
    // The code is the first record's top: 0x00010000 gives code 1.
    PsdBuilder recordsCut = layeredFile({plainLayer(0x10000, 0, 0x10002, 3), plainLayer(1, 1, 2, 2)});
    recordsCut.layerSectionLengthOverride = 6;
    const size_t firstRecord = section + 10;
    const size_t secondRecord = firstRecord + 18 + 6 + 12 + 4 + 16;
    const std::set<std::string> done = compositeFields() + std::set<std::string>{"compressionName", "infoFlags"};
    const std::set<std::string> counted = done + std::set<std::string>{"layerCount"};
    struct Case {
        const char* what;
        const PsdBuilder& file;
        size_t length;
        std::optional<int32_t> index;
        int32_t result;
        std::set<std::string> written;
    };
    const Case cases[] = {
        {"count cut off", countCut, section + 9, std::nullopt, RC_READ_FAILED, done},
        {"records cut off, no request", recordsCut, firstRecord + 4, std::nullopt, RC_SUCCESS, counted},
        {"records cut off, layer request", recordsCut, firstRecord + 4, 1, RC_READ_FAILED, counted},
        {"a later record cut off", recordsCut, secondRecord + 10, 0, RC_READ_FAILED, counted},
        {"whole file, layer request", recordsCut, SIZE_MAX, 1, RC_SUCCESS, counted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes whole = c.file.build();
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(c.length, whole.size())));
        InfoCall call = infoOf(cut, c.index);
        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(writtenFields(call.info), c.written);
        if (c.result != RC_SUCCESS) {
            EXPECT_TRUE(layerInfoUntouched(call.layer));
        }
    }
}

TEST(LayerInfoFailures, NoMemoryForTheRecords) {
    InfoCall clean = infoOf(twoLayers().build(), 1);
    ASSERT_EQ(clean.result, RC_SUCCESS);
    TempFile file(twoLayers().build());
    OpenedFile open(file.path());
    KrnTestReset();
    KrnTestFailAt(KRN_TEST_ALLOC, 1, 0);
    InfoCall call = callInfo(open.handle(), 1);
    KrnTestReset();
    EXPECT_EQ(call.result, RC_NO_MEMORY);
    EXPECT_EQ(writtenFields(call.info),
              (compositeFields() + std::set<std::string>{"compressionName", "infoFlags", "layerCount"}));
    EXPECT_EQ(call.info.width, 40) << "composite values stay";
    EXPECT_TRUE(layerInfoUntouched(call.layer));
}

}  // namespace
}  // namespace pxtest

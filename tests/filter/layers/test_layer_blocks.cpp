// Layer records beyond the layer-info section and the classic widths: the
// global 'Lr16', 'Lr32' and 'Layr' blocks, version-2 lengths, and ZIP
// channels at 8, 16 and 32 bits through fltLoad.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "info_harness.h"
#include "layer_host.h"

namespace pxtest {
namespace {

using Table = LayerRecords;

Table readTable(const Bytes& bytes) {
    TempFile file(bytes);
    OpenedFile open(file.path());
    return readLayerRecords(open.handle());
}

// width x height samples of `sampleBytes` bytes each, big-endian, from
// `values` in turn.
Bytes samples(size_t count, int sampleBytes, const std::vector<uint32_t>& values) {
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = values[i % values.size()];
        for (int k = sampleBytes - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return b;
}

uint32_t floatBits(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, 4);
    return u;
}

// An RGB document of this depth and version whose two layers are in a
// global block `key` (or the layer info when key is empty).
PsdBuilder twoLayerFile(int16_t depth, uint16_t version, const std::string& key, uint16_t compression = 3) {
    PsdBuilder b = rgbFile(6, 4);
    b.depth = depth;
    b.version = version;
    b.layerBlockKey = key;
    const int sb = depth / 8;
    Layer a;
    a.top = 1, a.left = 2, a.bottom = 3, a.right = 5;
    for (int16_t id : {-1, 0, 1, 2}) a.channel(id, samples(6, sb, {uint32_t(40 + id), 200, 7}), compression);
    a.name = "a";
    Layer c;
    c.top = 0, c.left = 0, c.bottom = 4, c.right = 6;
    for (int16_t id : {0, 1, 2}) c.channel(id, samples(24, sb, {uint32_t(9 * id + 1), 0xFFFF}), 1);
    c.name = "c";
    b.layers = {a, c};
    return b;
}

TEST(LayerBlocks, RecordsAreFoundWhereverTheFileKeepsThem) {
    struct Case {
        const char* what;
        int16_t depth;
        uint16_t version;
        std::string key, signature;
    };
    const Case cases[] = {
        {"layer info, version 2", 8, 2, "", "8BIM"},
        {"Lr16", 16, 1, "Lr16", "8BIM"},
        {"Lr32", 32, 1, "Lr32", "8BIM"},
        {"Layr", 8, 1, "Layr", "8BIM"},
        {"Lr16, version 2", 16, 2, "Lr16", "8BIM"},
        {"Lr32 signed 8B64, version 2", 32, 2, "Lr32", "8B64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = twoLayerFile(c.depth, c.version, c.key);
        b.layerBlockSignature = c.signature;
        const Table t = readTable(b.build());
        ASSERT_EQ(t.countResult, RC_SUCCESS);
        ASSERT_EQ(t.fillResult, RC_SUCCESS);
        ASSERT_EQ(t.layerCount, 2);
        EXPECT_EQ(t.records[0].top, 1);
        EXPECT_EQ(t.records[0].right, 5);
        EXPECT_EQ(t.records[0].channelCount, 4);
        EXPECT_EQ(t.records[1].bottom, 4);
        EXPECT_EQ(t.records[1].channelCount, 3);
        EXPECT_EQ(t.version, c.version);
    }
}

// Global blocks store their own length and are padded to 4 bytes; blocks
// before the layer block are passed over, a negative count is its size.
TEST(LayerBlocks, EarlierBlocksArePassedOverByTheirPaddedLength) {
    PsdBuilder b = twoLayerFile(16, 1, "Lr16");
    Bytes head;
    putU32(head, 0);  // empty global mask
    putText(head, "8BIMPatt");
    putU32(head, 5);
    putBytes(head, Bytes{1, 2, 3, 4, 5, 0, 0, 0});
    b.globalMaskAndTail = head;
    b.layerCountOverride = -2;
    const Table t = readTable(b.build());
    EXPECT_EQ(t.countResult, RC_SUCCESS);
    EXPECT_EQ(t.layerCount, 2);
    EXPECT_EQ(t.fillResult, RC_SUCCESS);
}

TEST(LayerBlocks, LengthsPastTheirContainer) {
    struct Case {
        const char* what;
        PsdBuilder file;
        int32_t count, fill;  // results of the count and the fill
        uint16_t layers;
    };
    std::vector<Case> cases;
    {
        PsdBuilder b = twoLayerFile(16, 1, "Lr16");
        b.layerBlockLengthOverride = 1u << 20;
        cases.push_back({"Lr16 past its section", b, RC_BAD_FORMAT, 0, 0});
    }
    {
        PsdBuilder b = twoLayerFile(16, 2, "Lr16");
        b.layerBlockLengthOverride = (uint64_t{1} << 32) | 100;
        cases.push_back({"version-2 Lr16 length with the high word set", b, RC_BAD_FORMAT, 0, 0});
    }
    {
        PsdBuilder b = twoLayerFile(8, 2, "");
        b.layerSectionLengthOverride = uint64_t{1} << 40;
        cases.push_back({"version-2 section length with the high word set", b, RC_BAD_FORMAT, 0, 0});
    }
    {
        PsdBuilder b = twoLayerFile(8, 2, "");
        b.layerInfoLengthOverride = 1u << 24;
        cases.push_back({"version-2 layer info past its section", b, RC_BAD_FORMAT, 0, 0});
    }
    {
        PsdBuilder b = twoLayerFile(16, 1, "Lr16");
        b.layerCountOverride = 40;
        cases.push_back({"records past the Lr16 block", b, RC_SUCCESS, RC_BAD_FORMAT, 40});
    }
    {
        // Not a tagged block: read as files without such a block always were.
        PsdBuilder b = twoLayerFile(16, 1, "Lr16");
        b.layerBlockSignature = "XXXX";
        cases.push_back({"unknown signature", b, RC_SUCCESS, 0, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Table t = readTable(c.file.build());
        EXPECT_EQ(t.countResult, c.count);
        EXPECT_EQ(t.layerCount, c.layers);
        if (c.layers != 0) {
            EXPECT_EQ(t.fillResult, c.fill);
        }
    }
}

// ---- pixels through fltLoad ------------------------------------------------------

// The 8-bit value fltLoad gives a stored sample: its high byte, or for a
// float the clipped value through the sRGB curve (transparency: scaled).
uint8_t expectedByte(uint32_t stored, int sampleBytes, bool colour) {
    if (sampleBytes == 1) return static_cast<uint8_t>(stored);
    if (sampleBytes == 2) return static_cast<uint8_t>(stored >> 8);
    float f = 0;
    std::memcpy(&f, &stored, 4);
    double v = std::isnan(f) ? 0.0 : std::fmin(1.0, std::fmax(0.0, double{f}));
    if (colour) v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(v * 255));
}

TEST(LayerZip, ChannelsAtEveryDepthLoadAsTheirSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        int16_t depth;
        uint16_t compression;
        std::vector<uint32_t> values;
    };
    const std::vector<uint32_t> floats = {floatBits(0.0f), floatBits(1.0f),  floatBits(0.5f), floatBits(0.002f),
                                          floatBits(2.0f), floatBits(-1.0f), floatBits(nan),  floatBits(inf),
                                          floatBits(-inf), floatBits(0.25f)};
    const Case cases[] = {
        {8, 2, {0, 255, 17, 18, 200}},
        {8, 3, {0, 255, 17, 18, 200}},
        {16, 2, {0, 0xFFFF, 0x1234, 0x80FF}},
        {16, 3, {0, 0xFFFF, 0x1234, 0x80FF, 0x0001}},
        {32, 2, floats},
        {32, 3, floats},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " compression " << c.compression);
        const int sb = c.depth / 8;
        PsdBuilder b = rgbFile(5, 2);
        b.depth = c.depth;
        if (c.depth != 8) b.layerBlockKey = c.depth == 16 ? "Lr16" : "Lr32";
        Layer l;
        l.bottom = 2, l.right = 5;
        std::vector<std::vector<uint32_t>> planes;
        for (int16_t id : {0, 1, 2, -1}) {
            std::vector<uint32_t> v;
            for (size_t i = 0; i < 10; ++i)
                v.push_back(c.values[(i * 3 + static_cast<size_t>(id + 1)) % c.values.size()]);
            planes.push_back(v);
            l.channel(id, samples(10, sb, v), c.compression);
        }
        b.layers = {l};
        LayerRequest r;
        r.width = 5, r.height = 2;
        const LayerOutcome out = loadLayerOf(b.build(), r);
        ASSERT_EQ(out.result, RC_SUCCESS);
        EXPECT_TRUE(out.clean) << out.leaks;
        ASSERT_EQ(out.rows.size(), 2u);
        for (size_t i = 0; i < 10; ++i)
            for (size_t k = 0; k < 3; ++k)
                EXPECT_EQ(out.rows[i / 5].bytes[(i % 5) * 3 + k], expectedByte(planes[k][i], sb, true))
                    << "pixel " << i << " channel " << k;
        ASSERT_TRUE(out.transparencyFilled);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out.transparency[i], expectedByte(planes[3][i], sb, false));
    }
}

// A ZIP channel in an earlier layer is passed over by its stored length, at
// both versions' widths; version 2 also stores 4-byte row counts.
TEST(LayerZip, LayersAfterZipAndVersion2ChannelsLoad) {
    for (uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        PsdBuilder b = twoLayerFile(16, version, "Lr16");
        LayerRequest r;
        r.index = 1;
        r.width = 6, r.height = 4;
        const LayerOutcome out = loadLayerOf(b.build(), r);
        ASSERT_EQ(out.result, RC_SUCCESS);
        ASSERT_EQ(out.rows.size(), 4u);
        EXPECT_EQ(out.rows[0].bytes[0], 0);     // 0x0001 >> 8
        EXPECT_EQ(out.rows[0].bytes[3], 0xFF);  // 0xFFFF >> 8
        EXPECT_EQ(out.rows[0].bytes[4], 0xFF);
        r.index = 0;
        r.width = 3, r.height = 2;
        EXPECT_EQ(loadLayerOf(b.build(), r).result, RC_SUCCESS);
    }
}

// Streams that do not inflate to exactly the rectangle.
TEST(LayerZip, StreamsOfTheWrongLengthAreFormatFaults) {
    const Bytes rows = samples(4, 2, {0x1234, 0x5678});  // 2 x 2 samples of 16 bits
    struct Case {
        const char* what;
        Bytes encoded;
        int32_t result;
    };
    Bytes trailing = zipRows(rows, 4, 16);
    trailing.push_back(0);
    Bytes truncated = zipRows(rows, 4, 16);
    truncated.resize(truncated.size() - 5);
    Bytes corrupt = zipRows(rows, 4, 16);
    corrupt[3] ^= 0xFF;
    const Case cases[] = {
        {"one row short", zipRows(Bytes(rows.begin(), rows.begin() + 4), 4, 16), RC_BAD_FORMAT},
        {"a sample short", zipRows(Bytes(rows.begin(), rows.end() - 2), 4, 16), RC_BAD_FORMAT},
        {"a row too many", zipRows(samples(6, 2, {1}), 4, 16), RC_BAD_FORMAT},
        {"a byte after the stream", trailing, RC_BAD_FORMAT},
        {"stream cut short", truncated, RC_BAD_FORMAT},
        {"corrupt deflate data", corrupt, RC_BAD_FORMAT},
        {"no stream at all", {}, RC_BAD_FORMAT},
        {"the stream as stored", zipRows(rows, 4, 16), RC_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = rgbFile(2, 2);
        b.depth = 16;
        b.layerBlockKey = "Lr16";
        Layer l;
        l.bottom = 2, l.right = 2;
        for (int16_t id : {0, 1, 2}) l.channel(id, rows, 3);
        l.channels[1].encoded = c.encoded;
        b.layers = {l};
        LayerRequest r;
        r.width = 2, r.height = 2;
        const LayerOutcome out = loadLayerOf(b.build(), r);
        EXPECT_EQ(out.result, c.result);
        EXPECT_TRUE(out.clean) << out.leaks;
    }
}

}  // namespace
}  // namespace pxtest

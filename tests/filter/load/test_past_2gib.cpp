// Version-2 documents whose later bytes lie past 2 GiB: the first layer's
// raw channel takes 2.3 GB (a hole in a sparse file, so the test writes a
// few KB), which puts the second layer's channels and the composite beyond
// it; or the first layer's record holds a block that large, which puts the
// second layer's record (its name, its effects) beyond it. Every reader on
// the way (one thread or several, classic entry points, extension or the
// renderer) must reach that far; a version-1 reader's 2 GiB reach was once
// what they got.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/filter.h>
#include <px/kernel.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../render/render_doc.h"
#include "info_harness.h"
#include "load_host.h"
#include "psd_builder.h"

using namespace pxtest;

namespace {

constexpr uint32_t kWidth = 40, kHeight = 300;  // several blocks of rows for the threads
constexpr uint32_t kHoleSide = 48000;           // 48000^2 bytes: past 2^31
// The first factor is widened so that sums such as at + kHole are done in 64 bits; the product,
// 2,304,000,000, is already above the int32_t maximum of 2,147,483,647.
constexpr uint64_t kHole = uint64_t{kHoleSide} * kHoleSide;
constexpr uint32_t kLayerWidth = 8, kLayerHeight = 4;
// Holds the hole's place in the built file. writeDocument finds it by its bytes, so nothing
// between the layer info's length and this channel's data may hold sixteen 0xA5 in a row.
const Bytes kMarker(16, 0xA5);

// Repeatable pseudo-random bytes: equal n and seed give equal results, so the twin and the far
// file get the same pixels. About one byte in five copies its predecessor, which gives the coders
// runs as well as literals.
Bytes samples(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t s = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        // At i == 0 a repeat reads b[0] itself, still zero from the constructor, instead of
        // stepping before the buffer.
        b[i] = (s >> 20) % 5 == 0 ? b[i ? i - 1 : 0] : static_cast<uint8_t>(s >> 24);
    }
    return b;
}

// Owns the file at path, so pass it by reference: a copy's destructor would remove the file while
// the original still needs it.
struct FarDocument {
    std::vector<Bytes> planes;  // the composite's
    std::string path;
    ~FarDocument() { std::remove(path.c_str()); }
};

uint64_t loadField(const Bytes& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) v = v << 8 | b[at + k];
    return v;
}
void storeField(Bytes& b, size_t at, size_t width, uint64_t v) {
    for (size_t k = 0; k < width; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * (width - 1 - k)));
}

// Header, empty colour-mode data and resources: the section's 8-byte
// length at 34, the layer info's after it.
constexpr size_t kSectionLength = 34, kInfoLength = 42;

size_t findMarker(const Bytes& file) {
    const auto at = std::search(file.begin() + kInfoLength, file.end(), kMarker.begin(), kMarker.end());
    return at == file.end() ? 0 : static_cast<size_t>(at - file.begin());
}

// The twin is `file` as it is; the far document is `file` with the marker
// replaced by the hole, and every field at `grown` (offset, width) grown by
// the hole's length.
void writeFarOrTwin(FarDocument& d, Bytes file, const std::string& name, bool far,
                    std::initializer_list<std::pair<size_t, size_t>> grown) {
    d.path = tempPath(far ? name : name + "-twin");
    if (!far) {
        writeFile(d.path, file);
        return;
    }
    const size_t at = findMarker(file);
    ASSERT_NE(at, 0u);
    for (const auto& [field, width] : grown)
        storeField(file, field, width, loadField(file, field, width) + kHole - kMarker.size());
    std::ofstream out(d.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(at));
    out.seekp(static_cast<std::streamoff>(at + kHole));
    out.write(reinterpret_cast<const char*>(file.data() + at + kMarker.size()),
              static_cast<std::streamsize>(file.size() - at - kMarker.size()));
    ASSERT_TRUE(out.good());
}

// With `far`, the builder's file with the marker (the first layer's channel
// data) replaced by the hole, and the section and layer-info lengths grown
// to hold it; without, its twin whose first layer is one pixel.
void writeDocument(FarDocument& d, uint16_t compression, bool far) {
    PsdBuilder b;
    b.version = 2;
    b.columns = kWidth;
    b.rows = kHeight;
    const uint32_t side = far ? kHoleSide : 1;
    Layer first;
    first.bottom = first.right = static_cast<int32_t>(side);
    LayerChannel raw;
    raw.id = 0;
    raw.width = raw.height = side;
    raw.encoded = far ? kMarker : Bytes{0x40};
    if (far) raw.lengthOverride = 2 + kHole;
    first.channels = {raw};
    first.name = "first";
    first.flags = 2;  // hidden: a rendering reads the second layer only
    Layer second;
    second.bottom = kLayerHeight;
    second.right = kLayerWidth;
    second.name = "second";
    for (int16_t id = -1; id < 3; ++id)
        second.channel(id, samples(kLayerWidth * kLayerHeight, 50u + static_cast<uint32_t>(id)), compression);
    b.layers = {first, second};
    for (uint32_t c = 0; c < 3; ++c) d.planes.push_back(samples(kWidth * kHeight, c + 1));
    if (compression == 0) {
        b.rawPlanes(d.planes);
    } else if (compression == 1) {
        b.rlePlanes(d.planes);
    } else {
        Bytes all;
        for (const Bytes& p : d.planes) all.insert(all.end(), p.begin(), p.end());
        b.compression = compression;
        b.imageData = zipRows(all, kWidth, compression == 3 ? 8 : 0);
    }
    writeFarOrTwin(d, b.build(), "past2gib", far, {{kSectionLength, 8}, {kInfoLength, 8}});
}

// An effects block that paints the layer in (10, 20, 30): a colour overlay.
Bytes colourOverlay() {
    Bytes overlay = head(2);
    putId(overlay, "enab");
    putText(overlay, "bool");
    putU8(overlay, 1);
    putId(overlay, "Clr ");
    putText(overlay, "Objc");
    putBytes(overlay, colourObject());
    return oneEffectBlock("SoFi", overlay);
}

// With `far`, the first record's extra data end with a block the module
// does not know that holds the hole, so that the second record, which
// names its layer and paints it with a colour overlay, lies past 2 GiB
// with every channel; without, its twin whose block holds the marker.
void writeFarRecords(FarDocument& d, bool far) {
    PsdBuilder b;
    b.version = 2;
    b.columns = kLayerWidth;
    b.rows = kLayerHeight;
    Layer first = solidLayer(0, 0, 1, 1, 1, 2, 3);
    first.name = "first";
    first.flags = 2;  // hidden
    first.additional = taggedBlock("zzzz", kMarker);
    Layer second = solidLayer(0, 0, kLayerHeight, kLayerWidth, 200, 100, 50);
    second.name = "second";
    second.additional = colourOverlay();
    b.layers = {first, second};
    for (uint32_t c = 0; c < 3; ++c) d.planes.push_back(samples(kLayerWidth * kLayerHeight, c + 1));
    b.rawPlanes(d.planes);
    const Bytes file = b.build();
    // The first record at 52: rectangle, channel count, four channel
    // entries of 10 bytes, blend fields; its extra data end with the block.
    const size_t extraLength = 52 + 16 + 2 + 4 * 10 + 12;
    const size_t blockLength = extraLength + 4 + loadField(file, extraLength, 4) - kMarker.size() - 4;
    ASSERT_EQ(loadField(file, blockLength, 4), kMarker.size());
    ASSERT_EQ(findMarker(file), blockLength + 4);
    writeFarOrTwin(d, file, "past2gib-records", far,
                   {{kSectionLength, 8}, {kInfoLength, 8}, {extraLength, 4}, {blockLength, 4}});
}

Bytes interleaved(const std::vector<Bytes>& planes, size_t width, size_t row) {
    Bytes r;
    for (size_t x = 0; x < width; ++x)
        for (const Bytes& p : planes) r.push_back(p[row * width + x]);
    return r;
}

std::vector<Bytes> rowsOf(const LoadOutcome& out, size_t rowBytes) {
    std::vector<Bytes> rows;
    for (const DeliveredRow& r : out.rows)
        rows.emplace_back(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(rowBytes));
    return rows;
}

// Sets the thread count for a scope. On exit, early ASSERT returns included, it goes back to 1,
// not to the value before.
struct Threads {
    explicit Threads(int32_t n) { KrnSetThreadCount(n); }
    ~Threads() { KrnSetThreadCount(1); }
};

const uint16_t kCompressions[] = {0, 1, 2, 3};

// The composite as stored, and the far layer as its twin delivers it.
TEST(PastTwoGiB, ClassicLoadOfCompositeAndFarLayer) {
    for (uint16_t compression : kCompressions) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        FarDocument far, twin;
        writeDocument(far, compression, true);
        writeDocument(twin, compression, false);
        for (int32_t threads : {1, 4}) {
            Threads granted(threads);
            LoadOutcome out = runLoad(far.path, makeTarget(kWidth, kHeight, 24));
            ASSERT_EQ(out.result, RC_SUCCESS) << threads << " threads";
            ASSERT_EQ(out.rows.size(), kHeight);
            const std::vector<Bytes> rows = rowsOf(out, kWidth * 3);
            for (uint32_t r = 0; r < kHeight; ++r) EXPECT_EQ(rows[r], interleaved(far.planes, kWidth, r));
        }
        // Index 0 is the twin, 1 the far file. The Threads object is gone by now, so these loads
        // run with the count back at 1.
        std::vector<Bytes> layers[2];
        for (int k = 0; k < 2; ++k) {
            LayerInfo layer{};
            layer.structSize = PX_LAYERINFO_STRUCT_SIZE;
            LoadOptions options;
            options.layerInfo = &layer;
            options.layerIndex = 1;
            LoadOutcome out = runLoad(k ? far.path : twin.path, makeTarget(kLayerWidth, kLayerHeight, 24), options);
            ASSERT_EQ(out.result, RC_SUCCESS) << (k ? "far" : "twin");
            layers[k] = rowsOf(out, kLayerWidth * 3);
        }
        EXPECT_EQ(layers[1], layers[0]);
        // Two empty results would also compare equal, so the number of rows is checked too.
        EXPECT_EQ(layers[1].size(), kLayerHeight);
    }
}

// fltInfo walks the layer section to the composite's compression code and
// reads a layer's record: what it tells of a far document is its twin's.
TEST(PastTwoGiB, ClassicInfoOfFarSectionsAndRecords) {
    FarDocument far[2], twin[2];
    writeDocument(far[0], 1, true);
    writeDocument(twin[0], 1, false);
    writeFarRecords(far[1], true);
    writeFarRecords(twin[1], false);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(far[k].path);
        for (std::optional<int32_t> layer : {std::optional<int32_t>{}, std::optional<int32_t>{1}}) {
            const InfoCall got = infoOfPath(far[k].path, layer);
            const InfoCall want = infoOfPath(twin[k].path, layer);
            ASSERT_EQ(want.result, RC_SUCCESS);
            ASSERT_EQ(got.result, RC_SUCCESS) << (layer ? "layer" : "composite");
            EXPECT_EQ(std::memcmp(&got.info, &want.info, sizeof got.info), 0);
            EXPECT_EQ(std::memcmp(&got.layer, &want.layer, sizeof got.layer), 0);
            EXPECT_EQ(got.info.layerCount, 2);
        }
    }
}

class PastTwoGiBExtension : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module_), RC_SUCCESS) << KrnModuleError();
        ext_.structSize = sizeof ext_;
        ASSERT_EQ(KrnResolveFilterExtensions(&module_, &ext_), RC_SUCCESS);
    }
    void TearDown() override { KrnUnloadFilterModule(&module_); }

    // Copies each row into the vector passed as context. The row number is ignored and nothing is
    // locked, so the comparisons need the calls to come one at a time, top row first.
    static int32_t keepRow(void* context, const PxPixelFormat* format, const void* row, uint32_t) {
        const auto* p = static_cast<const uint8_t*>(row);
        static_cast<std::vector<Bytes>*>(context)->emplace_back(p, p + format->rowBytes);
        return RC_SUCCESS;
    }

    // Opens, loads and closes one document, appending to rows, so callers pass an empty vector.
    // The document is closed before the load's result is returned, whether or not it succeeded.
    // The thread count belongs to the open request here, not to KrnSetThreadCount.
    int32_t load(const std::string& path, int32_t source, int32_t index, std::vector<Bytes>& rows,
                 int32_t threads = 1) {
        PxOpenRequest open{};
        open.structSize = sizeof open;
        open.fileName = path.c_str();
        open.threads = threads;
        PxDocument* doc = nullptr;
        if (int32_t rc = ext_.openDocument(&open, &doc); rc != RC_SUCCESS) return rc;
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.source = source;
        request.layerIndex = index;
        request.rowCallback = keepRow;
        request.context = &rows;
        request.format.structSize = sizeof request.format;
        const int32_t rc = ext_.loadPixels(doc, &request);
        ext_.closeDocument(doc);
        return rc;
    }

    int32_t describe(const std::string& path, int32_t index, PxLayerDescription& layer) {
        PxOpenRequest open{};
        open.structSize = sizeof open;
        open.fileName = path.c_str();
        PxDocument* doc = nullptr;
        if (int32_t rc = ext_.openDocument(&open, &doc); rc != RC_SUCCESS) return rc;
        layer = PxLayerDescription{};
        layer.structSize = sizeof layer;
        const int32_t rc = ext_.describeLayer(doc, index, &layer);
        ext_.closeDocument(doc);
        return rc;
    }

    KrnFilterModule module_{};
    KrnFilterExtensions ext_{};
};

TEST_F(PastTwoGiBExtension, CompositeAndFarLayerPixels) {
    for (uint16_t compression : kCompressions) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        FarDocument far, twin;
        writeDocument(far, compression, true);
        writeDocument(twin, compression, false);
        for (int32_t threads : {1, 4}) {
            std::vector<Bytes> rows;
            ASSERT_EQ(load(far.path, PX_SOURCE_COMPOSITE, 0, rows, threads), RC_SUCCESS) << threads << " threads";
            ASSERT_EQ(rows.size(), kHeight);
            for (uint32_t r = 0; r < kHeight; ++r) EXPECT_EQ(rows[r], interleaved(far.planes, kWidth, r));
        }
        std::vector<Bytes> layers[2];
        ASSERT_EQ(load(twin.path, PX_SOURCE_LAYER, 1, layers[0]), RC_SUCCESS);
        ASSERT_EQ(load(far.path, PX_SOURCE_LAYER, 1, layers[1]), RC_SUCCESS);
        EXPECT_EQ(layers[1], layers[0]);
        EXPECT_EQ(layers[1].size(), kLayerHeight);
        // The renderings can match only because the first layer is hidden: it is 48000 pixels wide
        // in one file and a single pixel in the other.
        std::vector<Bytes> rendered[2];
        ASSERT_EQ(load(twin.path, PX_SOURCE_RENDER, 0, rendered[0]), RC_SUCCESS);
        ASSERT_EQ(load(far.path, PX_SOURCE_RENDER, 0, rendered[1]), RC_SUCCESS);
        EXPECT_EQ(rendered[1], rendered[0]);
        EXPECT_EQ(rendered[1].size(), kHeight);
    }
}

// The second record past 2 GiB: its name, its pixels, and its colour
// overlay in the rendering, as its twin has them.
TEST_F(PastTwoGiBExtension, FarRecordNameAndEffects) {
    FarDocument far, twin;
    writeFarRecords(far, true);
    writeFarRecords(twin, false);
    PxLayerDescription layers[2];
    ASSERT_EQ(describe(twin.path, 1, layers[0]), RC_SUCCESS);
    ASSERT_EQ(describe(far.path, 1, layers[1]), RC_SUCCESS);
    EXPECT_STREQ(layers[1].name, "second");
    EXPECT_EQ(std::memcmp(&layers[1], &layers[0], sizeof layers[0]), 0);
    std::vector<Bytes> pixels[2];
    ASSERT_EQ(load(twin.path, PX_SOURCE_LAYER, 1, pixels[0]), RC_SUCCESS);
    ASSERT_EQ(load(far.path, PX_SOURCE_LAYER, 1, pixels[1]), RC_SUCCESS);
    EXPECT_EQ(pixels[1], pixels[0]);
    std::vector<Bytes> rendered[2];
    ASSERT_EQ(load(twin.path, PX_SOURCE_RENDER, 0, rendered[0]), RC_SUCCESS);
    ASSERT_EQ(load(far.path, PX_SOURCE_RENDER, 0, rendered[1]), RC_SUCCESS);
    EXPECT_EQ(rendered[1], rendered[0]);
    ASSERT_EQ(rendered[1].size(), kLayerHeight);
    for (const Bytes& row : rendered[1]) {
        for (size_t x = 0; x < kLayerWidth; ++x)
            EXPECT_EQ(Bytes(row.begin() + 3 * x, row.begin() + 3 * x + 3), (Bytes{10, 20, 30})) << x;
    }
}

}  // namespace

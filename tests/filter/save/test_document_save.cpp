// pxSaveDocument: what it refuses before the file exists, what the module's
// own readers read back, what a failing service or host leaves behind, and
// the layout of version-2 files whose image data pass 2^31 and 2^32 bytes.
// Independent readers are asked in test_document_interop.cpp.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "document_host.h"
#include "layer_host.h"
#include "load_host.h"
#include "save_host.h"

namespace {

using doctest::DocLayer;
using doctest::DocShape;
using pxtest::Bytes;

// The patch covers columns -3 to 13 and rows 4 to 11 of a 40 x 9 canvas, so it hangs over the left
// and bottom edges. Tests change single fields of this valid document.
DocShape rgbWithLayers() {
    DocShape d;
    d.width = 40;
    d.height = 9;
    d.layers = {
        DocLayer{.name = "base", .width = 40, .height = 9, .seed = 2},
        DocLayer{
            .name = "patch", .left = -3, .top = 4, .width = 17, .height = 8, .alpha = true, .opacity = 128, .seed = 3}};
    return d;
}

// Layer 1 with a 4 x 3 mask, for the cases that spoil one field of it.
DocLayer& masked(DocShape& d) {
    // Goes by position: there must be two layers, and a marker inserted at the front beforehand
    // makes this "base" instead of "patch".
    DocLayer& l = d.layers[1];
    l.mask = true;
    l.maskWidth = 4;
    l.maskHeight = 3;
    return l;
}

// Each case starts from a valid document and spoils one thing, either in the shape before the
// request is built or in the finished request. The second way reaches what a shape cannot express,
// such as a null callback or a wrong structSize.
TEST(DocumentSave, RefusesBeforeTheFileExists) {
    struct Refusal {
        const char* what;
        std::function<void(DocShape&)> shape;
        std::function<void(PxSaveRequest&, std::vector<PxSaveLayer>&)> request;
        int32_t rc;
    };
    auto group = [](int32_t kind) { return DocLayer{.name = "g", .kind = kind}; };
    const Refusal cases[] = {
        {"CMYK", [](DocShape& d) { d.colorMode = 4; }, {}, RC_BAD_PARAMETER},
        {"32 bits", [](DocShape& d) { d.depth = 32; }, {}, RC_BAD_BITS_PER_PIXEL},
        {"no width", [](DocShape& d) { d.width = 0; }, {}, RC_BAD_PARAMETER},
        {"version 1 past 30,000",
         [](DocShape& d) {
             d.version = 1;
             d.height = 30001;
             // With the layers gone, the document's own height is the one thing left to refuse;
             // the next case does the reverse and keeps the canvas small.
             d.layers.clear();
         },
         {},
         RC_BAD_PARAMETER},
        {"version 1 layer past 30,000",
         [](DocShape& d) {
             d.version = 1;
             d.layers[0].width = 30001;
         },
         {},
         RC_BAD_PARAMETER},
        {"past 300,000",
         [](DocShape& d) {
             d.width = 300001;
             d.layers.clear();
         },
         {},
         RC_BAD_PARAMETER},
        {"layer past 300,000", [](DocShape& d) { d.layers[1].height = 300001; }, {}, RC_BAD_PARAMETER},
        {"version 3", [](DocShape& d) { d.version = 3; }, {}, RC_BAD_PARAMETER},
        {"plain ZIP", [](DocShape& d) { d.compression = 2; }, {}, RC_BAD_PARAMETER},
        {"negative resolution", [](DocShape& d) { d.yResolution = -1; }, {}, RC_BAD_PARAMETER},
        {"resolution past 16 bits", [](DocShape& d) { d.xResolution = 65536; }, {}, RC_BAD_PARAMETER},
        {"layer width without height", [](DocShape& d) { d.layers[1].height = 0; }, {}, RC_BAD_PARAMETER},
        {"layer right past 32 bits", [](DocShape& d) { d.layers[1].left = INT32_MAX - 5; }, {}, RC_BAD_PARAMETER},
        {"unknown layer kind", [](DocShape& d) { d.layers[1].kind = PX_LAYER_ADJUSTMENT; }, {}, RC_BAD_PARAMETER},
        {"folder without marker",
         [&](DocShape& d) { d.layers.push_back(group(PX_LAYER_GROUP)); },
         {},
         RC_BAD_PARAMETER},
        {"marker without folder",
         [&](DocShape& d) { d.layers.insert(d.layers.begin(), group(PX_LAYER_GROUP_END)); },
         {},
         RC_BAD_PARAMETER},
        {"folder closed before it opens",
         [&](DocShape& d) {
             // One marker and one folder, so the counts balance, but the folder comes first. In
             // bottom-to-top order the marker has to precede it, so checking the totals alone
             // would let this through.
             d.layers.insert(d.layers.begin(), group(PX_LAYER_GROUP));
             d.layers.push_back(group(PX_LAYER_GROUP_END));
         },
         {},
         RC_BAD_PARAMETER},
        {"no file name", {}, [](PxSaveRequest& r, auto&) { r.fileName = nullptr; }, RC_BAD_PARAMETER},
        {"no row callback", {}, [](PxSaveRequest& r, auto&) { r.rows = nullptr; }, RC_BAD_PARAMETER},
        {"layer without rows", {}, [](PxSaveRequest&, auto& l) { l[1].rows = nullptr; }, RC_BAD_PARAMETER},
        {"negative layer count", {}, [](PxSaveRequest& r, auto&) { r.layerCount = -1; }, RC_BAD_PARAMETER},
        {"layers missing", {}, [](PxSaveRequest& r, auto&) { r.layers = nullptr; }, RC_BAD_PARAMETER},
        {"layer records of two sizes", {}, [](PxSaveRequest&, auto& l) { l[1].structSize += 8; }, RC_BAD_PARAMETER},
        {"layer record too small",
         {},
         [](PxSaveRequest&, auto& l) { l[0].structSize = l[1].structSize = 8; },
         RC_BAD_PARAMETER},
        {"profile size without bytes", {}, [](PxSaveRequest& r, auto&) { r.profileSize = 100; }, RC_BAD_PARAMETER},
        {"request too small", {}, [](PxSaveRequest& r, auto&) { r.structSize = 8; }, RC_BAD_PARAMETER},
        {"mask on a folder's marker",
         [&](DocShape& d) {
             // Marker and folder are paired correctly here, so the mask on the marker is the sole
             // reason to refuse.
             d.layers.insert(d.layers.begin(), group(PX_LAYER_GROUP_END));
             d.layers.push_back(group(PX_LAYER_GROUP));
             d.layers.front().mask = true;
         },
         {},
         RC_BAD_PARAMETER},
        {"mask width without height", [](DocShape& d) { masked(d).maskHeight = 0; }, {}, RC_BAD_PARAMETER},
        {"mask without rows", [](DocShape& d) { masked(d); }, [](PxSaveRequest&, auto& l) { l[1].maskRows = nullptr; },
         RC_BAD_PARAMETER},
        {"mask right past 32 bits", [](DocShape& d) { masked(d).maskLeft = INT32_MAX - 1; }, {}, RC_BAD_PARAMETER},
        {"mask past 300,000", [](DocShape& d) { masked(d).maskHeight = 300001; }, {}, RC_BAD_PARAMETER},
        {"version 1 mask past 30,000",
         [](DocShape& d) { d.version = 1, masked(d).maskWidth = 30001; },
         {},
         RC_BAD_PARAMETER},
        // Density and feather would follow the flags; the short form has none.
        {"mask flags announcing parameters", [](DocShape& d) { masked(d).maskFlags = 0x10; }, {}, RC_BAD_PARAMETER},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        DocShape shape = rgbWithLayers();
        if (c.shape) c.shape(shape);
        std::string path = pxtest::tempPath("refused");
        doctest::SaveRun run;
        doctest::RequestParts parts;
        // The callbacks are never reached: a null context would crash them.
        doctest::buildRequest(shape, path, nullptr, parts);
        for (PxSaveLayer& l : parts.layers) l.context = nullptr;
        // Must follow buildRequest, which fills in the fields that these functions spoil.
        if (c.request) c.request(parts.request, parts.layers);
        KrnTestReset();
        // Counted after the request is built, so the comparison below sees just what
        // pxSaveDocument itself leaves allocated.
        const int64_t live = KrnTestLiveAllocations();
        EXPECT_EQ(pxSaveDocument(&parts.request), c.rc);
        EXPECT_FALSE(pxtest::fileExists(path));
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
    // A null request has no shape to spoil, so it is tried outside the table.
    EXPECT_EQ(pxSaveDocument(nullptr), RC_BAD_PARAMETER);
}

// A host built before the fill opacity was appended sends shorter records;
// they are read as records without one.
TEST(DocumentSave, LayerRecordsOfTheFirstVersionAreRead) {
    DocShape shape = rgbWithLayers();
    const std::string full = pxtest::tempPath("full"), older = pxtest::tempPath("older");
    ASSERT_EQ(doctest::saveShaped(shape, full).rc, RC_SUCCESS);
    // The record now ends right before hasFillOpacity. The shape sets no fill opacity, so the
    // shorter records must give the same file byte for byte.
    shape.layerRecordSize = offsetof(PxSaveLayer, hasFillOpacity);
    ASSERT_EQ(doctest::saveShaped(shape, older).rc, RC_SUCCESS);
    EXPECT_EQ(pxtest::readFile(older), pxtest::readFile(full));
    // Four bytes less cuts into the fields that the first records already had, and the save is
    // refused.
    shape.layerRecordSize -= 4;
    EXPECT_EQ(doctest::saveShaped(shape, older).rc, RC_BAD_PARAMETER);

    // A record of the size before the mask fields: its tail padding, where
    // hasMask now lies, holds whatever the host left there (here a 1).
    masked(shape);
    // Rounds the offset of hasMask up to the record's alignment, the size a structure ending there
    // would have had. With an offset of 100 and an alignment of 8, say, (100 + 7) / 8 * 8 = 104.
    shape.layerRecordSize =
        (offsetof(PxSaveLayer, hasMask) + alignof(PxSaveLayer) - 1) / alignof(PxSaveLayer) * alignof(PxSaveLayer);
    // If the offset were already aligned, hasMask would lie outside the shorter record and the
    // stray 1 would not be tested at all.
    ASSERT_GT(shape.layerRecordSize, offsetof(PxSaveLayer, hasMask));
    ASSERT_EQ(doctest::saveShaped(shape, older).rc, RC_SUCCESS);
    // `full` was written before the mask was set, so equal bytes show that the mask was ignored
    // and not merely accepted.
    EXPECT_EQ(pxtest::readFile(older), pxtest::readFile(full));
}

// What pxDescribeLayer and pxLoadPixels give of one record.
struct ReadBack {
    // The code of the last step that ran: open, describe or load. The later fields have meaning
    // only as far as the steps got.
    int32_t result = 0;
    PxLayerDescription layer{};
    PxPixelFormat format{};
    std::vector<uint32_t> samples;  // the mask's, or the layer's interleaved
};

// Opens the file anew for each call, describes one layer, then loads the mask or the pixels that
// `source` names. Rows reach the result through the request's context pointer, and the document is
// closed on each path that opened it.
ReadBack readBack(const std::string& path, int32_t index, int32_t source) {
    ReadBack out;
    PxOpenRequest open{};
    open.structSize = sizeof open;
    open.fileName = path.c_str();
    PxDocument* document = nullptr;
    out.result = pxOpenDocument(&open, &document);
    if (out.result != RC_SUCCESS) return out;
    out.layer.structSize = sizeof out.layer;
    out.result = pxDescribeLayer(document, index, &out.layer);
    PxPixelRequest request{};
    request.structSize = sizeof request;
    request.source = source;
    request.layerIndex = index;
    request.space = PX_SPACE_STORED;
    request.flags = PX_PIXELS_ALPHA;
    request.context = &out;
    request.format.structSize = sizeof request.format;
    // A lambda without captures, so that it converts to a plain function pointer; the result comes
    // in through context.
    request.rowCallback = [](void* context, const PxPixelFormat* format, const void* row, uint32_t) {
        auto& o = *static_cast<ReadBack*>(context);
        o.format = *format;
        // Counts samples, not pixels: a row of 9 RGB pixels with alpha at 16 bits is 72 bytes, so
        // 36 samples. They are widened to 32 bits, which lets both depths share one comparison.
        const size_t n = format->rowBytes / (format->sampleFormat == PX_SAMPLE_U16 ? 2 : 1);
        for (size_t k = 0; k < n; ++k) {
            o.samples.push_back(format->sampleFormat == PX_SAMPLE_U16 ? static_cast<const uint16_t*>(row)[k]
                                                                      : static_cast<const uint8_t*>(row)[k]);
        }
        return int32_t{RC_SUCCESS};
    };
    if (out.result == RC_SUCCESS) out.result = pxLoadPixels(document, &request);
    // With no pixels the row callback never runs and out.format stays zeroed, so the format is
    // taken from the request instead.
    if (out.result == RC_SUCCESS && out.samples.empty()) out.format = request.format;
    pxCloseDocument(document);
    return out;
}

// Goes by row, then pixel, then channel, the interleaved order in which readBack collects samples.
// A width or height of 0 gives an empty list, which is what a mask without pixels must read back
// as.
std::vector<uint32_t> formulaSamples(uint32_t seed, uint32_t w, uint32_t h, int32_t samples, int32_t depth) {
    std::vector<uint32_t> out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < samples; ++c) out.push_back(doctest::sampleAt(seed, x, y, c, depth));
    return out;
}

// User masks as the module's reader sees them: rectangle (off the layer's
// and past the canvas), default colour, flags and the samples at the
// document's depth; a mask of no pixels; a folder's mask; and the layer's
// own channels unchanged beside the mask's.
TEST(DocumentSave, MasksReadBackThroughTheModule) {
    for (int32_t version : {1, 2}) {
        for (int32_t depth : {8, 16}) {
            for (int32_t mode : {1, 3}) {
                SCOPED_TRACE("version " + std::to_string(version) + " depth " + std::to_string(depth) + " mode " +
                             std::to_string(mode));
                DocShape shape{.version = version, .colorMode = mode, .depth = depth, .width = 20, .height = 10};
                // The first mask spans columns -3 to 26 and rows 4 to 10, past the 20 x 10 canvas
                // on three sides, while its layer covers columns 2 to 10 and rows 1 to 5. The last
                // layer has no mask, so the refusal is covered too.
                shape.layers = {
                    DocLayer{.name = "</Layer group>", .kind = PX_LAYER_GROUP_END},
                    DocLayer{.name = "masked",
                             .left = 2,
                             .top = 1,
                             .width = 9,
                             .height = 5,
                             .alpha = true,
                             .seed = 3,
                             .mask = true,
                             .maskLeft = -3,
                             .maskTop = 4,
                             .maskWidth = 30,
                             .maskHeight = 7,
                             .maskDefault = 255,
                             .maskFlags = PX_MASK_RELATIVE | PX_MASK_DISABLED,
                             .maskSeed = 5},
                    DocLayer{
                        .name = "empty mask", .width = 3, .height = 3, .seed = 4, .mask = true, .maskDefault = 255},
                    DocLayer{.name = "folder",
                             .kind = PX_LAYER_GROUP,
                             .mask = true,
                             .maskLeft = 1,
                             .maskTop = 1,
                             .maskWidth = 2,
                             .maskHeight = 2,
                             .maskFlags = PX_MASK_INVERT,
                             .maskSeed = 6},
                    DocLayer{.name = "plain", .width = 2, .height = 2, .seed = 7},
                };
                const std::string path = pxtest::tempPath("masks");
                ASSERT_EQ(doctest::saveShaped(shape, path).rc, RC_SUCCESS);
                for (size_t i = 0; i < shape.layers.size(); ++i) {
                    const DocLayer& l = shape.layers[i];
                    SCOPED_TRACE(l.name);
                    ReadBack mask = readBack(path, static_cast<int32_t>(i), PX_SOURCE_LAYER_MASK);
                    const PxLayerDescription& d = mask.layer;
                    EXPECT_EQ(d.hasMask, l.mask ? 1 : 0);
                    if (!l.mask) {
                        // Asking for the mask of a layer that has none is an error and not an
                        // empty result. An empty mask, by contrast, succeeds with no samples.
                        EXPECT_EQ(mask.result, RC_BAD_PARAMETER);
                        continue;
                    }
                    ASSERT_EQ(mask.result, RC_SUCCESS);
                    // Right and bottom are exclusive: -3 + 30 = 27 and 4 + 7 = 11 for the first
                    // mask.
                    EXPECT_EQ(
                        std::vector<int32_t>({d.maskLeft, d.maskTop, d.maskRight, d.maskBottom}),
                        std::vector<int32_t>({l.maskLeft, l.maskTop, l.maskLeft + static_cast<int32_t>(l.maskWidth),
                                              l.maskTop + static_cast<int32_t>(l.maskHeight)}));
                    EXPECT_EQ(d.maskDefaultColor, l.maskDefault);
                    EXPECT_EQ(d.maskFlags, l.maskFlags);
                    EXPECT_EQ(mask.format.width, l.maskWidth);
                    EXPECT_EQ(mask.format.height, l.maskHeight);
                    EXPECT_EQ(mask.samples, formulaSamples(l.maskSeed, l.maskWidth, l.maskHeight, 1, depth));
                    // A folder has a mask but no pixels of its own to compare.
                    if (l.kind != PX_LAYER_PIXEL || l.width == 0) continue;
                    ReadBack pixels = readBack(path, static_cast<int32_t>(i), PX_SOURCE_LAYER);
                    ASSERT_EQ(pixels.result, RC_SUCCESS);
                    // The mask must not show up among the layer's samples: in RGB with alpha, the
                    // 9 x 5 layer gives 45 x 4 = 180 of them, whatever the size of its mask.
                    EXPECT_EQ(pixels.samples,
                              formulaSamples(l.seed, l.width, l.height, shape.colors() + (l.alpha ? 1 : 0), depth));
                }
                std::remove(path.c_str());
            }
        }
    }
}

// Expected interleaved 8-bit samples of a shape'd plane (document or layer).
Bytes expectedRows(uint32_t seed, uint32_t w, uint32_t h, int32_t samples) {
    Bytes out;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (int32_t c = 0; c < samples; ++c)
                out.push_back(static_cast<uint8_t>(doctest::sampleAt(seed, x, y, c, 8)));
        }
    }
    return out;
}

Bytes delivered(const pxtest::LoadOutcome& out, uint32_t rowBytes) {
    Bytes all;
    // A delivered row may be longer than its pixels, so just the first rowBytes are kept. Each row
    // must hold at least that many.
    for (const auto& row : out.rows) all.insert(all.end(), row.bytes.begin(), row.bytes.begin() + rowBytes);
    return all;
}

// 8-bit version-1 documents, as the module's classic readers see them:
// the composite, the layer count, every layer's rectangle, blend fields,
// name and pixels (with its transparency).
TEST(DocumentSave, ReadsBackThroughTheModule) {
    // With ZIP, only the save and the layer count from fltInfo are checked, since the pixel checks
    // below run for the automatic coding alone.
    for (int32_t mode : {1, 3}) {
        for (int32_t compression : {PX_SAVE_COMPRESSION_AUTO, PX_SAVE_COMPRESSION_ZIP}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " compression " + std::to_string(compression));
            DocShape shape = rgbWithLayers();
            shape.colorMode = mode;
            shape.compression = compression;
            // Covers what the first two layers leave out: a name beyond ASCII, a rectangle that
            // starts above the canvas, clipping, and a blend key whose trailing space belongs to
            // it.
            shape.layers.push_back(DocLayer{.name = "Ünïcødé name",
                                            .left = 30,
                                            .top = -2,
                                            .width = 3,
                                            .height = 2,
                                            .alpha = true,
                                            .clipping = 1,
                                            .blend = "mul ",
                                            .seed = 9});
            shape.layers.push_back(DocLayer{.name = "empty"});
            std::string path = pxtest::tempPath("doc8");
            ASSERT_EQ(doctest::saveShaped(shape, path).rc, RC_SUCCESS);
            const int32_t bpp = mode == 3 ? 24 : 8;
            const int32_t colors = shape.colors();
            if (compression == PX_SAVE_COMPRESSION_AUTO) {
                // The classic composite reader does not read ZIP data.
                auto out = pxtest::runLoad(path, pxtest::makeTarget(40, 9, bpp));
                ASSERT_EQ(out.result, RC_SUCCESS);
                KrnFreeBitmap(&out.target);
                EXPECT_EQ(delivered(out, 40 * colors), expectedRows(shape.seed, 40, 9, colors));
            }
            for (size_t i = 0; i < shape.layers.size() && compression == PX_SAVE_COMPRESSION_AUTO; ++i) {
                const DocLayer& l = shape.layers[i];
                SCOPED_TRACE(l.name);
                LayerInfo info{};
                info.structSize = PX_LAYERINFO_STRUCT_SIZE;
                // The loader fills this handle with the layer's alpha, so it has to be freed in
                // each pass, also for the empty layer that leaves the loop early.
                BitmapHandle transparency{};
                info.transparency = &transparency;
                pxtest::LoadOptions options;
                options.layerInfo = &info;
                options.layerIndex = static_cast<int32_t>(i);
                // The target takes the layer's size, not the canvas size: the whole layer is read,
                // including what lies outside the canvas.
                auto out = pxtest::runLoad(
                    path, pxtest::makeTarget(static_cast<int32_t>(l.width), static_cast<int32_t>(l.height), bpp),
                    options);
                ASSERT_EQ(out.result, RC_SUCCESS);
                KrnFreeBitmap(&out.target);
                if (l.width == 0) {
                    // The classic layer load reports nothing of an empty layer.
                    EXPECT_TRUE(out.rows.empty());
                    KrnFreeBitmap(&transparency);
                    continue;
                }
                std::u16string name(info.name);
                // Three bytes for each UTF-16 unit are enough, as a surrogate pair needs four for
                // its two units. "Ünïcødé name" has 12 units, so 37 bytes are reserved and 16
                // used; the string is then cut to the length returned.
                std::string utf8(name.size() * 3 + 1, '\0');
                utf8.resize(static_cast<size_t>(KrnWideToMultiByte(name.data(), static_cast<int32_t>(name.size()),
                                                                   utf8.data(), static_cast<int32_t>(utf8.size()))));
                EXPECT_EQ(utf8, l.name);
                EXPECT_EQ(info.left, l.left);
                EXPECT_EQ(info.top, l.top);
                EXPECT_EQ(info.opacity, l.opacity);
                EXPECT_EQ(info.clipping, l.clipping);
                // The key is read as exactly four characters, without counting on a terminator. An
                // empty blend in the shape stands for "norm".
                EXPECT_EQ(std::string(info.blendKey, 4), l.blend.empty() ? "norm" : l.blend);
                Bytes all = expectedRows(l.seed, l.width, l.height, colors + (l.alpha ? 1 : 0));
                Bytes colour, alpha;
                // The formula yields colour and alpha interleaved, but the loader gives them
                // apart. With three colours, samples 3, 7, 11 and so on are alpha; with one,
                // samples 1, 3, 5. Without alpha everything goes to colour.
                for (size_t k = 0; k < all.size(); ++k) {
                    const bool isAlpha = l.alpha && k % (colors + 1) == static_cast<size_t>(colors);
                    (isAlpha ? alpha : colour).push_back(all[k]);
                }
                EXPECT_EQ(delivered(out, l.width * colors), colour);
                if (l.alpha) {
                    Bytes got;
                    // Taken row by row, because bytesPerLine can exceed the width and the padding
                    // must stay out of the comparison.
                    for (int32_t y = 0; y < transparency.height; ++y) {
                        got.insert(got.end(), transparency.pixels + y * transparency.bytesPerLine,
                                   transparency.pixels + y * transparency.bytesPerLine + transparency.width);
                    }
                    EXPECT_EQ(got, alpha);
                }
                KrnFreeBitmap(&transparency);
            }
            FileInfo fileInfo{};
            InfoRequest ask{};
            ask.file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
            ask.fileInfo = &fileInfo;
            ASSERT_EQ(fltInfo(&ask), RC_SUCCESS);
            KrnCloseFile(ask.file);
            // Base, patch, the layer with the accented name and the empty one: a layer without
            // pixels still counts.
            EXPECT_EQ(fileInfo.layerCount, 4);
            std::remove(path.c_str());
        }
    }
}

// Every failing kernel service and every failing row ends the save with a
// result code, nothing left allocated or open, never a success; in both
// versions, whose lengths and row tables differ in width.
void expectFailuresEndCleanly(int32_t version) {
    SCOPED_TRACE("version " + std::to_string(version));
    DocShape shape = rgbWithLayers();
    shape.version = version;
    // Deep samples, alpha, a profile, a folder and a mask are all switched on, so that the
    // failures strike in as many parts of the writer as one document can reach.
    shape.depth = 16;
    shape.alpha = true;
    shape.srgb = true;
    shape.layers.insert(shape.layers.begin(), DocLayer{.name = "", .kind = PX_LAYER_GROUP_END});
    shape.layers.push_back(DocLayer{.name = "folder", .kind = PX_LAYER_GROUP});
    // The marker now sits at index 0, so the mask goes to "base" and not to "patch".
    masked(shape);
    std::string path = pxtest::tempPath("faults");
    const KrnTestOp ops[] = {KRN_TEST_ALLOC, KRN_TEST_WRITE, KRN_TEST_SEEK, KRN_TEST_OPEN};
    for (KrnTestOp op : ops) {
        // Fails the first call of the service, then the second, and so on until a save ends before
        // reaching call n. If a save made 12 writes, n = 1 to 12 would have to fail and n = 13
        // would have to succeed and end the loop.
        for (int64_t n = 1;; ++n) {
            KrnTestReset();
            const int64_t live = KrnTestLiveAllocations();
            KrnTestFailAt(op, n, 0);
            const int32_t rc = doctest::saveShaped(shape, path).rc;
            // Read before the reset that follows. It separates a save that met the failure from
            // one that finished without getting that far.
            const bool reached = KrnTestCallCount(op) >= n;
            KrnTestReset();
            ASSERT_EQ(KrnTestLiveAllocations(), live) << "op " << op << " call " << n;
            ASSERT_EQ(KrnTestOpenFiles(), 0);
            if (!reached) {
                ASSERT_EQ(rc, RC_SUCCESS);
                break;
            }
            // The code depends on the service: allocation gives RC_NO_MEMORY and opening gives
            // RC_CREATE_FAILED, while a failed seek is reported as a write failure.
            const bool expected = op == KRN_TEST_ALLOC  ? rc == RC_NO_MEMORY
                                  : op == KRN_TEST_OPEN ? rc == RC_CREATE_FAILED
                                                        : rc == RC_WRITE_FAILED;
            ASSERT_TRUE(expected) << "op " << op << " call " << n << ": " << rc;
        }
    }
    // The host's own code must come out unchanged, wherever in the save the row fails, and no
    // callback may have been asked for a row outside its plane.
    for (int64_t call : {1, 5, 9, 10, 30}) {
        doctest::SaveRun run = doctest::saveShaped(shape, path, call, -4242);
        EXPECT_EQ(run.rc, -4242) << "row call " << call;
        EXPECT_FALSE(run.rowOutOfRange);
    }
    std::remove(path.c_str());
}

TEST(DocumentSave, FailuresEndCleanly) {
    // An ASSERT in the helper leaves the helper only, so version 2 is tried even when version 1
    // has failed.
    expectFailuresEndCleanly(1);
    expectFailuresEndCleanly(2);
}

// Image data past 2^31 and 2^32 bytes: flat rows, so that the file stays
// small, but every size derived from width x height x channels passes 32
// bits; the row table must add up to the data that follow it.
TEST(DocumentSave, ImageDataPast32Bits) {
    struct Big {
        uint32_t width, height;
        int32_t mode, depth;
    };
    // 2.16e9 > 2^31 bytes in version 1; 4.295e9 > 2^32 in version 2.
    for (const Big& b : {Big{30000, 24000, 3, 8}, Big{100000, 21475, 1, 16}}) {
        SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height));
        // Widened before the first multiplication: in 32 bits the second case, 100000 x 21475 x 2
        // = 4,295,000,000, would wrap to 32,704.
        const uint64_t samples = uint64_t{b.width} * b.height * (b.mode == 3 ? 3 : 1) * (b.depth / 8);
        EXPECT_GT(samples, uint64_t{1} << 31);
        std::string path = pxtest::tempPath("big");
        // The row callback is not told how long a row is, so the context carries it: 90,000 bytes
        // in the first case and 200,000 in the second.
        struct Flat {
            uint64_t rowBytes;
            uint32_t calls = 0;
        } flat{uint64_t{b.width} * (b.mode == 3 ? 3 : 1) * (b.depth / 8)};
        PxSaveRequest r{};
        r.structSize = sizeof r;
        r.fileName = path.c_str();
        r.colorMode = b.mode;
        r.depth = b.depth;
        r.width = b.width;
        r.height = b.height;
        r.rows = [](void* context, uint32_t, void* row) {
            auto& f = *static_cast<Flat*>(context);
            ++f.calls;
            // One repeated byte packs best: PackBits turns up to 128 equal bytes into 2, so a
            // plane row of 30,000 bytes shrinks to about 470. Both bytes of a 16-bit sample are
            // the same, so the second case packs as well.
            std::memset(row, 0x5A, f.rowBytes);
            return int32_t{RC_SUCCESS};
        };
        r.context = &flat;
        ASSERT_EQ(pxSaveDocument(&r), RC_SUCCESS);
        Bytes file = pxtest::readFile(path);
        std::remove(path.c_str());
        // Reads the size table without unpacking, as the planes would take more than 2 and 4 GB of
        // memory.
        savetest::Decoded d = savetest::decodeFile(file, false);
        ASSERT_TRUE(d.ok) << d.error;
        // The request leaves the version at 0, so the writer chooses. A side of exactly 30,000
        // still gives version 1.
        EXPECT_EQ(d.version, b.width > 30000 || b.height > 30000 ? 2 : 1);
        EXPECT_EQ(d.width, b.width);
        EXPECT_EQ(d.height, b.height);
        EXPECT_EQ(d.compression, 1);
        uint64_t sum = 0;
        for (uint32_t s : d.sizes) sum += s;
        EXPECT_EQ(d.sizes.size(), uint64_t{b.height} * (b.mode == 3 ? 3 : 1));
        // Table position, table and packed rows must end exactly at the end of the file. The first
        // case has 24,000 x 3 = 72,000 entries of 2 bytes; a single size cut short to its entry's
        // width would break the sum.
        EXPECT_EQ(d.tablePos + d.sizes.size() * (d.version == 2 ? 4 : 2) + sum, file.size());
        // The writer asks for a row once for each channel, not once in all: 72,000 calls for the
        // RGB case and 21,475 for the grey one. A callback therefore has to give the same row each
        // time it is asked.
        EXPECT_EQ(flat.calls, uint64_t{b.height} * (b.mode == 3 ? 3 : 1));
    }
}

}  // namespace

// Every layer of every corpus file loaded through fltLoad: the result the
// manifest expects; for files whose layers are in scope, the delivered rows
// against the reference channel data merged by colour mode, the
// transparency bitmap against channel -1, and the name, opacity, clipping,
// blend key and position.
#include <gtest/gtest.h>
#include <px/color.h>

#include <cstdio>
#include <string>

#include "corpus.h"
#include "info_harness.h"
#include "layer_host.h"

namespace pxtest {
namespace {

using nlohmann::json;

std::string utf8Of(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int32_t codeOf(const std::string& name) {
    static const std::pair<const char*, int32_t> kCodes[] = {{"RC_SUCCESS", RC_SUCCESS},
                                                             {"RC_FAILURE", RC_FAILURE},
                                                             {"RC_NO_MEMORY", RC_NO_MEMORY},
                                                             {"RC_READ_FAILED", RC_READ_FAILED},
                                                             {"RC_BAD_FORMAT", RC_BAD_FORMAT},
                                                             {"RC_BAD_PARAMETER", RC_BAD_PARAMETER},
                                                             {"RC_BAD_COMPRESSION", RC_BAD_COMPRESSION},
                                                             {"RC_LAYER_INDEX", RC_LAYER_INDEX}};
    for (const auto& [n, v] : kCodes)
        if (name == n) return v;
    ADD_FAILURE() << "unknown result name " << name;
    return -99999;
}

// Channel id -> its decoded bytes in the layer's planes file.
const Bytes* channelBytes(const json& layer, const Bytes& planes, int id, Bytes& holder) {
    for (const json& c : layer["channels"]) {
        if (c["id"].get<int>() != id) continue;
        const size_t off = c["planes_offset"].get<size_t>(), n = c["planes_bytes"].get<size_t>();
        if (off + n > planes.size()) return nullptr;
        holder.assign(planes.begin() + off, planes.begin() + off + n);
        return &holder;
    }
    return nullptr;
}

// The pixel the load should deliver at (i) of the layer, as red, green, blue.
std::array<uint8_t, 3> expectedPixel(int mode, const Bytes* ch[4], size_t i) {
    if (mode == 1) return {(*ch[0])[i], (*ch[0])[i], (*ch[0])[i]};
    if (mode == 3) return {(*ch[0])[i], (*ch[1])[i], (*ch[2])[i]};
    // CMYK: stored 0 = full ink; the merge takes ink amounts.
    const auto ink = [&](int c) { return static_cast<uint8_t>(255 - (*ch[c])[i]); };
    return {clrCmykToRgbSample(ink(0), ink(3)), clrCmykToRgbSample(ink(1), ink(3)), clrCmykToRgbSample(ink(2), ink(3))};
}

// Compares the rows of one load at `bits` with the reference; false on the
// first difference.
bool rowsMatch(const LayerOutcome& out, const json& layer, int mode, int bits, const Bytes* ch[4]) {
    const int w = layer["width"].get<int>(), h = layer["height"].get<int>();
    if (out.rows.size() != static_cast<size_t>(h)) return false;
    const int bpp = bits / 8;
    for (int y = 0; y < h; ++y) {
        const Bytes& row = out.rows[y].bytes;
        if (row.size() < static_cast<size_t>(w * bpp)) return false;
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const auto px = expectedPixel(mode, ch, i);
            const uint8_t* got = row.data() + static_cast<size_t>(x) * bpp;
            if (bits == 8) {
                if (got[0] != px[0]) return false;
                continue;
            }
            if (got[0] != px[0] || got[1] != px[1] || got[2] != px[2]) return false;
            if (bits == 32 && got[3] != 255) return false;
        }
    }
    return true;
}

struct Figures {
    int files = 0, layers = 0, resultsEqual = 0;
    int pixelLayers = 0, pixelsEqual = 0, emptyLayers = 0, fieldsEqual = 0, transparencyEqual = 0;
};

void checkLayerInScope(const std::string& path, const json& entry, const json& layer, Figures& f) {
    const int mode = entry["header"]["mode"].get<int>();
    const int index = layer["index"].get<int>();
    const int w = layer["width"].get<int>(), h = layer["height"].get<int>();
    if (w == 0 || h == 0) {
        ++f.emptyLayers;
        return;
    }
    const Bytes planes = readFile(corpusPath(layer["planes_file"].get<std::string>()));
    Bytes holders[5];
    const Bytes* ch[4] = {};
    const int needed = mode == 1 ? 1 : mode == 3 ? 3 : 4;
    for (int c = 0; c < needed; ++c) ch[c] = channelBytes(layer, planes, c, holders[c]);
    for (int c = 0; c < needed; ++c) ASSERT_NE(ch[c], nullptr) << "channel " << c;
    const Bytes* alpha = channelBytes(layer, planes, -1, holders[4]);

    ++f.pixelLayers;
    bool pixels = true, fields = true, transparency = true;
    for (int bits : mode == 1 ? std::vector<int>{8, 24} : std::vector<int>{24, 32}) {
        SCOPED_TRACE(bits);
        LayerRequest r;
        r.index = index;
        r.bitsPerPixel = bits;
        r.width = w;
        r.height = h;
        LayerOutcome out = loadLayerAt(path, r);
        EXPECT_EQ(out.result, RC_SUCCESS);
        EXPECT_TRUE(out.clean) << out.leaks;
        EXPECT_FALSE(out.targetFreed);
        pixels = pixels && rowsMatch(out, layer, mode, bits, ch);
        if (alpha) {
            transparency = transparency && out.transparencyFilled && out.transparencyWidth == w &&
                           out.transparencyHeight == h && out.transparency == *alpha;
        } else {
            transparency = transparency && !out.transparencyFilled;
        }
        const std::string name = utf8Of(layerName(out.info));
        fields = fields && name == layer["expected_name"].get<std::string>() &&
                 out.info.opacity == layer["opacity"].get<int>() && out.info.clipping == layer["clipping"].get<int>() &&
                 std::string(out.info.blendKey, 4) == layer["blend_key"].get<std::string>() &&
                 out.info.left == layer["left"].get<int>() && out.info.top == layer["top"].get<int>() &&
                 out.info.structSize == 542;
        EXPECT_EQ(name, layer["expected_name"].get<std::string>());
    }
    EXPECT_TRUE(pixels) << "pixels differ";
    EXPECT_TRUE(fields) << "fields differ";
    EXPECT_TRUE(transparency) << "transparency differs";
    f.pixelsEqual += pixels;
    f.fieldsEqual += fields;
    f.transparencyEqual += transparency;
}

// Files whose layers the manifest predicts unread (records only in an
// 'Lr16'/'Lr32' block, ZIP channels) load now; the wild-file tests compare
// them with an independent decoder.
bool readBeyondManifest(const json& entry) {
    if (entry.value("layers_in", json()).is_string()) return true;
    return entry.value("layers_scope", std::string()).find("ZIP") != std::string::npos;
}

TEST(LayerCorpus, EveryLayerLoadsAsTheManifestSays) {
    PXTEST_REQUIRE_CORPUS();
    Figures f;
    for (const json& entry : corpusFiles()) {
        const json layers = entry.value("layers", json::array());
        if (layers.empty()) continue;
        const std::string file = entry["file"].get<std::string>();
        const std::string path = corpusPath(file);
        const bool inScope = entry.value("layers_in_scope", false);
        if (readBeyondManifest(entry)) continue;
        ++f.files;
        for (const json& layer : layers) {
            SCOPED_TRACE(file + " layer " + std::to_string(layer["index"].get<int>()));
            ++f.layers;
            LayerRequest r;
            r.index = layer["index"].get<int>();
            LayerOutcome out = loadLayerAt(path, r);
            const int32_t expected = codeOf(layer["expected_layer_load"].get<std::string>());
            EXPECT_EQ(out.result, expected);
            EXPECT_TRUE(out.clean) << out.leaks;
            f.resultsEqual += out.result == expected;
            if (inScope) checkLayerInScope(path, entry, layer, f);
        }
    }
    std::printf(
        "[ corpus   ] %d files with layers, %d layers, %d results as expected; %d layers "
        "compared by pixels (%d equal, transparency %d equal, fields %d equal), %d empty\n",
        f.files, f.layers, f.resultsEqual, f.pixelLayers, f.pixelsEqual, f.transparencyEqual, f.fieldsEqual,
        f.emptyLayers);
    EXPECT_EQ(f.resultsEqual, f.layers);
    EXPECT_EQ(f.pixelsEqual, f.pixelLayers);
    EXPECT_EQ(f.fieldsEqual, f.pixelLayers);
    EXPECT_EQ(f.transparencyEqual, f.pixelLayers);
}

// The table's mask rectangles, the real one included, against the
// manifest's parse of the mask data and the sizes of channels -2 and -3.
TEST(LayerCorpus, MaskRectanglesAsTheManifestGivesThem) {
    PXTEST_REQUIRE_CORPUS();
    int layers = 0, realMasks = 0;
    for (const json& entry : corpusFiles()) {
        const json manifestLayers = entry.value("layers", json::array());
        if (manifestLayers.empty() || entry["layers_in"].is_string()) continue;  // Lr16/Lr32
        const std::string file = entry["file"].get<std::string>();
        OpenedFile open(corpusPath(file));
        const LayerRecords table = readLayerRecords(open.handle());
        ASSERT_EQ(table.countResult, RC_SUCCESS) << file;
        if (table.layerCount != manifestLayers.size()) continue;  // layers kept elsewhere
        ASSERT_EQ(table.fillResult, RC_SUCCESS) << file;
        const std::vector<pxpsd::TreeNode>& records = table.records;
        for (const json& l : manifestLayers) {
            SCOPED_TRACE(file + " layer " + std::to_string(l["index"].get<int>()));
            const pxpsd::TreeNode& r = records[l["index"].get<size_t>()];
            const json& mask = l["mask"];
            ++layers;
            EXPECT_EQ(r.maskRect.present, mask["length"].get<int>() != 0);
            if (mask.contains("top")) {
                EXPECT_EQ(r.maskRect.top, mask["top"].get<int>());
                EXPECT_EQ(r.maskRect.left, mask["left"].get<int>());
                EXPECT_EQ(r.maskRect.bottom, mask["bottom"].get<int>());
                EXPECT_EQ(r.maskRect.right, mask["right"].get<int>());
            }
            EXPECT_EQ(r.realMaskRect.present, mask.contains("real_top") ? 1 : 0);
            if (mask.contains("real_top")) {
                ++realMasks;
                EXPECT_EQ(r.realMaskRect.top, mask["real_top"].get<int>());
                EXPECT_EQ(r.realMaskRect.left, mask["real_left"].get<int>());
                EXPECT_EQ(r.realMaskRect.bottom, mask["real_bottom"].get<int>());
                EXPECT_EQ(r.realMaskRect.right, mask["real_right"].get<int>());
            }
            for (const json& c : l["channels"]) {
                const int id = c["id"].get<int>();
                if (id == -3) {
                    EXPECT_EQ(r.realMaskRect.right - r.realMaskRect.left, c["width"].get<int>());
                    EXPECT_EQ(r.realMaskRect.bottom - r.realMaskRect.top, c["height"].get<int>());
                } else if (id == -2) {
                    EXPECT_EQ(r.maskRect.right - r.maskRect.left, c["width"].get<int>());
                    EXPECT_EQ(r.maskRect.bottom - r.maskRect.top, c["height"].get<int>());
                }
            }
        }
    }
    std::printf("[ corpus   ] %d layer records, %d with a real mask rectangle\n", layers, realMasks);
    EXPECT_GT(realMasks, 0);
}

}  // namespace
}  // namespace pxtest

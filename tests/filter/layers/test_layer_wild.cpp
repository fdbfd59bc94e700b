// The real files beyond the classic subset (PXPSD_WILD): every 16- and
// 32-bit document, every file with ZIP layer channels and every version-2
// file. The layer count equals the manifest's, and every layer's channels,
// its transparency and its user mask equal psd-tools' decode of the same
// file: at the document's own depth through the extension (16 bits and
// floats bit for bit), and reduced to 8 bits through fltLoad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "info_harness.h"
#include "layer_host.h"
#include "pixel_host.h"

namespace pxtest {
namespace {

using nlohmann::json;

std::string wildDir() {
    const char* dir = std::getenv("PXPSD_WILD");
    return dir != nullptr ? dir : "";
}

bool beyondClassic(const json& entry) {
    if (entry["version"].get<int>() == 2) return true;
    const int depth = entry["depth"].get<int>();
    if (depth == 16 || depth == 32) return true;
    const json& codes = entry["layer_channel_compression"];
    return codes.is_object() && (codes.contains("2") || codes.contains("3"));
}

// psd-tools' channels of every layer, dumped by the helper script.
struct Reference {
    json layers;
    Bytes blob;
};

bool dumpReference(const std::string& path, Reference& ref) {
    const std::string out = tempPath("wild-dump", "");
    const std::string command = "/usr/bin/python3 '" + std::string(PXTEST_SOURCE_DIR) +
                                "/scripts/dump_layer_channels.py' '" + path + "' '" + out + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(out + "/layers.json");
    ref.layers = json::parse(in)["layers"];
    ref.blob = readFile(out + "/channels.bin");
    std::system(("rm -rf '" + out + "'").c_str());
    return true;
}

// The last channel with this id, as the module takes it.
const json* channelOf(const json& layer, int id) {
    const json* found = nullptr;
    for (const json& c : layer["channels"])
        if (c["id"].get<int>() == id) found = &c;
    return found;
}

int colourChannels(int mode) { return mode == 4 ? 4 : (mode == 1 || mode == 8) ? 1 : 3; }

// One stored sample (big-endian) in native order.
void appendNative(Bytes& out, const uint8_t* p, int sampleBytes) {
    if (sampleBytes == 1) {
        out.push_back(p[0]);
    } else if (sampleBytes == 2) {
        const uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), b, b + 2);
    } else {
        const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), b, b + 4);
    }
}

// Interleaved native rows of these channels of the reference.
std::vector<Bytes> interleaved(const Reference& ref, const std::vector<const json*>& channels, int sampleBytes) {
    const int w = (*channels[0])["width"].get<int>(), h = (*channels[0])["height"].get<int>();
    std::vector<Bytes> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (const json* c : channels) {
                const size_t at = (*c)["offset"].get<size_t>() + (static_cast<size_t>(y) * w + x) * sampleBytes;
                appendNative(rows[y], ref.blob.data() + at, sampleBytes);
            }
    return rows;
}

// The 8-bit display value of a stored sample, computed independently of
// the module: high byte, or clip and sRGB transfer for floats.
int displayByte(const uint8_t* p, int sampleBytes) {
    if (sampleBytes < 4) return p[0];
    const uint32_t bits = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    float f = 0;
    std::memcpy(&f, &bits, 4);
    double v = std::isnan(f) ? 0.0 : std::min(1.0, std::max(0.0, double{f}));
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(v * 255));
}

// fltLoad's 8-bit grey or 24-bit rows against the reference's channels.
bool classicRowsMatch(const std::string& path, const Reference& ref, const json& layer, int mode, int sampleBytes) {
    std::vector<const json*> colour;
    for (int c = 0; c < colourChannels(mode); ++c) colour.push_back(channelOf(layer, c));
    const int w = (*colour[0])["width"].get<int>(), h = (*colour[0])["height"].get<int>();
    LayerRequest r;
    r.index = layer["index"].get<int>();
    r.bitsPerPixel = mode == 1 ? 8 : 24;
    r.width = w;
    r.height = h;
    const LayerOutcome out = loadLayerAt(path, r);
    EXPECT_EQ(out.result, RC_SUCCESS);
    EXPECT_TRUE(out.clean) << out.leaks;
    if (out.result != RC_SUCCESS || out.rows.size() != static_cast<size_t>(h)) return false;
    const int tolerance = sampleBytes == 4 ? 1 : 0;  // float rounding next to .5
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (size_t c = 0; c < colour.size(); ++c) {
                const size_t at = (*colour[c])["offset"].get<size_t>() + (static_cast<size_t>(y) * w + x) * sampleBytes;
                const int want = displayByte(ref.blob.data() + at, sampleBytes);
                const int got = out.rows[y].bytes[static_cast<size_t>(x) * colour.size() + c];
                if (std::abs(got - want) > tolerance) return false;
            }
    return true;
}

struct Figures {
    int files = 0, layers = 0, compared = 0, equal = 0, masks = 0, masksEqual = 0, classic = 0, classicEqual = 0;
    int rects = 0, rectsEqual = 0;
};

void checkLayer(const std::string& path, const Reference& ref, const json& layer, int mode, int depth, Figures& f) {
    const int index = layer["index"].get<int>();
    const int sampleBytes = depth / 8;
    std::vector<const json*> channels;
    for (int c = 0; c < colourChannels(mode); ++c) {
        const json* ch = channelOf(layer, c);
        if (ch == nullptr) return;  // not a pixel layer of this mode
        channels.push_back(ch);
    }
    if ((*channels[0])["bytes"].get<size_t>() == 0) return;  // empty
    if (const json* alpha = channelOf(layer, -1)) channels.push_back(alpha);
    ++f.compared;
    PixelAsk ask;
    ask.index = index;
    const PixelOutcome out = loadPixelsAt(path, ask);
    EXPECT_EQ(out.result, RC_SUCCESS);
    EXPECT_TRUE(out.clean) << out.leaks;
    EXPECT_TRUE(out.formatBeforeRows);
    EXPECT_EQ(out.format.left, layer["left"].get<int>());
    EXPECT_EQ(out.format.top, layer["top"].get<int>());
    const bool equal = out.rows == interleaved(ref, channels, sampleBytes);
    EXPECT_TRUE(equal) << "pixels differ";
    f.equal += equal;

    const json* mask = channelOf(layer, -2);
    if (mask != nullptr && layer.contains("mask") && (*mask)["bytes"].get<size_t>() != 0) {
        ++f.masks;
        PixelAsk m = ask;
        m.source = PX_SOURCE_LAYER_MASK;
        const PixelOutcome got = loadPixelsAt(path, m);
        EXPECT_EQ(got.result, RC_SUCCESS);
        const bool same = got.rows == interleaved(ref, {mask}, sampleBytes);
        EXPECT_TRUE(same) << "mask differs";
        f.masksEqual += same;
    }
    if (mode == 1 || mode == 3) {
        ++f.classic;
        const bool same = classicRowsMatch(path, ref, layer, mode, sampleBytes);
        EXPECT_TRUE(same) << "fltLoad rows differ";
        f.classicEqual += same;
    }
}

// fltInfo's answer to a layer request: the record's rectangle.
void checkInfoRect(const std::string& path, const json& layer, Figures& f) {
    const InfoCall call = infoOfPath(path, layer["index"].get<int>());
    ASSERT_EQ(call.result, RC_SUCCESS);
    ++f.rects;
    const bool same = call.info.width == layer["right"].get<int>() - layer["left"].get<int>() &&
                      call.info.height == layer["bottom"].get<int>() - layer["top"].get<int>() &&
                      call.layer.left == layer["left"].get<int>() && call.layer.top == layer["top"].get<int>();
    EXPECT_TRUE(same) << "fltInfo rectangle differs";
    f.rectsEqual += same;
}

TEST(LayerWild, LayersEqualTheReferenceDecode) {
    const std::string dir = wildDir();
    if (dir.empty()) GTEST_SKIP() << "PXPSD_WILD not set";
    std::ifstream in(dir + "/manifest.json");
    const json manifest = json::parse(in);
    Figures f;
    for (const json& entry : manifest["files"]) {
        if (!beyondClassic(entry)) continue;
        const std::string path = dir + "/" + entry["file"].get<std::string>();
        SCOPED_TRACE(entry["file"].get<std::string>());
        ++f.files;
        {
            OpenedFile open(path);
            const LayerRecords table = readLayerRecords(open.handle());
            ASSERT_EQ(table.countResult, RC_SUCCESS);
            EXPECT_EQ(table.layerCount, entry["layer_count"].get<int>());
        }
        const int mode = entry["mode"].get<int>(), depth = entry["depth"].get<int>();
        if (entry["layer_count"].get<int>() == 0 || mode == 7) continue;
        Reference ref;
        ASSERT_TRUE(dumpReference(path, ref));
        for (const json& layer : ref.layers) {
            SCOPED_TRACE("layer " + std::to_string(layer["index"].get<int>()));
            ++f.layers;
            checkLayer(path, ref, layer, mode, depth, f);
            if (entry["version"].get<int>() == 1) checkInfoRect(path, layer, f);
        }
    }
    std::printf(
        "[ wild     ] %d files, %d layers: %d with pixels, %d equal; %d masks, %d equal; "
        "%d through fltLoad, %d equal; %d fltInfo rectangles, %d equal\n",
        f.files, f.layers, f.compared, f.equal, f.masks, f.masksEqual, f.classic, f.classicEqual, f.rects,
        f.rectsEqual);
    EXPECT_GT(f.compared, 0);
}

}  // namespace
}  // namespace pxtest

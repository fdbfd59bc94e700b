// Writes the small documents the loader's tests open, one of each form the
// module delivers differently: colour modes and depths, merged transparency,
// a version-2 file, and a placeholder composite whose picture is the
// rendering of its layers.
#include "psd_builder.h"
#include "temp_files.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using pxtest::Bytes;
using pxtest::PsdBuilder;

constexpr uint32_t kWidth = 37, kHeight = 23;

// A plane of one channel: a gradient that differs per channel and per row,
// so a misplaced row or column shows.
Bytes plane(int channel, int bytesPerSample = 1) {
    Bytes p;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t v = (x * 7 + y * 11 + uint32_t(channel) * 53) % 256;
            for (int k = 0; k < bytesPerSample; ++k) p.push_back(uint8_t(k == 0 ? v : 255 - v));
        }
    return p;
}

PsdBuilder canvas(int16_t mode, int16_t channels, int16_t depth = 8) {
    PsdBuilder b;
    b.mode = mode;
    b.channels = channels;
    b.depth = depth;
    b.columns = kWidth;
    b.rows = kHeight;
    return b;
}

std::vector<Bytes> planes(int count, int bytesPerSample = 1) {
    std::vector<Bytes> v;
    for (int c = 0; c < count; ++c) v.push_back(plane(c, bytesPerSample));
    return v;
}

PsdBuilder rgbWithAlpha() {
    PsdBuilder b = canvas(3, 4);
    b.layerCountOverride = -1;  // the first extra channel is the merged transparency
    b.writeLayerSection = true;
    b.rlePlanes(planes(4));
    return b;
}

PsdBuilder grey16() {
    PsdBuilder b = canvas(1, 1, 16);
    b.rawPlanes(planes(1, 2));
    return b;
}

PsdBuilder cmyk() {
    PsdBuilder b = canvas(4, 4);
    b.rlePlanes(planes(4));
    return b;
}

PsdBuilder lab() {
    PsdBuilder b = canvas(9, 3);
    b.rawPlanes(planes(3));
    return b;
}

PsdBuilder indexed() {
    PsdBuilder b = canvas(2, 1);
    std::vector<std::array<uint8_t, 3>> entries;
    for (int i = 0; i < 256; ++i) entries.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
    b.palette(entries);
    b.rawPlanes(planes(1));
    return b;
}

PsdBuilder bitmap() {
    PsdBuilder b = canvas(0, 1, 1);
    Bytes p;
    const uint32_t rowBytes = (kWidth + 7) / 8;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < rowBytes; ++x) p.push_back(uint8_t(0x5A ^ (y * 17 + x)));
    b.rawPlanes({p});
    return b;
}

PsdBuilder psb() {
    PsdBuilder b = canvas(3, 3);
    b.version = 2;
    b.rlePlanes(planes(3));
    return b;
}

// Resource 1057 with byte 4 = 0: the stored composite (flat grey here) is
// a placeholder; the layers hold the picture.
PsdBuilder placeholder() {
    PsdBuilder b = canvas(3, 3);
    b.resource(1057, Bytes{0, 0, 0, 1, 0, 0, 0, 0});
    pxtest::Layer layer;
    layer.top = 2;
    layer.left = 3;
    layer.bottom = 20;
    layer.right = 30;
    const size_t n = size_t(layer.right - layer.left) * size_t(layer.bottom - layer.top);
    Bytes ramp(n);
    for (size_t i = 0; i < n; ++i) ramp[i] = uint8_t(i * 5);
    layer.channel(-1, Bytes(n, 200)).channel(0, ramp).channel(1, Bytes(n, 40)).channel(2, Bytes(n, 220));
    layer.name = "picture";
    b.layers.push_back(layer);
    b.rawPlanes({Bytes(kWidth * kHeight, 128), Bytes(kWidth * kHeight, 128), Bytes(kWidth * kHeight, 128)});
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_documents DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<std::pair<const char*, std::function<PsdBuilder()>>> documents = {
        {"rgb8-alpha.psd", rgbWithAlpha},
        {"grey16.psd", grey16},
        {"cmyk8.psd", cmyk},
        {"lab8.psd", lab},
        {"indexed.psd", indexed},
        {"bitmap.psd", bitmap},
        {"rgb8-v2.psb", psb},
        {"placeholder.psd", placeholder},
    };
    try {
        for (const auto& [name, make] : documents) pxtest::writeFile(dir + "/" + name, make().build());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_documents: %s\n", e.what());
        return 1;
    }
    return 0;
}

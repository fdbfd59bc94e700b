// Conversion through an embedded CMYK profile: the rows of an 8000 x 6000
// CMYK image per iteration (items_per_second = pixels a second), optimised
// and exact, and the cost of building the transform once per load. The
// profile is $PXPSD_BENCH_PROFILE, or the system's default CMYK profile.
#include <benchmark/benchmark.h>

#include <px/kernel.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "color/srgb.h"
#include "ext/document.h"

namespace {

constexpr uint32_t kWidth = 8000;
constexpr uint32_t kHeight = 6000;
constexpr uint32_t kDistinctRows = 64;  // rows cycled through, so the input stays in cache

using Bytes = std::vector<uint8_t>;
using pxpsd::SrgbTransform;

void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

std::string profilePath() {
    const char* p = std::getenv("PXPSD_BENCH_PROFILE");
    return p != nullptr ? p : "/usr/share/color/icc/ghostscript/default_cmyk.icc";
}

// A one-pixel CMYK document carrying the profile, written once.
std::string documentPath() {
    static const std::string path = [] {
        std::ifstream in(profilePath(), std::ios::binary);
        const Bytes profile((std::istreambuf_iterator<char>(in)), {});
        if (profile.empty()) return std::string();
        Bytes b = {'8', 'B', 'P', 'S'};
        put16(b, 1);
        b.insert(b.end(), 6, 0);
        put16(b, 4);
        put32(b, 1);
        put32(b, 1);
        put16(b, 8);
        put16(b, 4);
        put32(b, 0);
        put32(b, static_cast<uint32_t>(12 + profile.size() + (profile.size() & 1)));
        b.insert(b.end(), {'8', 'B', 'I', 'M'});
        put16(b, 1039);
        put16(b, 0);
        put32(b, static_cast<uint32_t>(profile.size()));
        b.insert(b.end(), profile.begin(), profile.end());
        if (profile.size() & 1) b.push_back(0);
        put32(b, 0);
        put16(b, 0);
        b.insert(b.end(), 4, 0x80);
        const std::string out = "/tmp/pxpsd-bench-profile.psd";
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return out;
    }();
    return path;
}

struct Document {
    PxDocument* doc = nullptr;
    Document() {
        PxOpenRequest request{};
        request.structSize = sizeof request;
        const std::string path = documentPath();
        request.fileName = path.c_str();
        if (path.empty() || pxpsd::openDocument(request, doc) != RC_SUCCESS) doc = nullptr;
    }
    ~Document() { pxpsd::closeDocument(doc); }
};

// Photographic rows: smooth ink gradients with a little noise, every pixel
// different from its neighbour.
Bytes photoRows() {
    Bytes rows(static_cast<size_t>(kWidth) * 4 * kDistinctRows);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < kDistinctRows; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &rows[(static_cast<size_t>(y) * kWidth + x) * 4];
            noise = noise * 1103515245u + 12345u;
            const uint32_t n = (noise >> 16) & 15;
            p[0] = static_cast<uint8_t>((x * 255 / kWidth + n) & 255);
            p[1] = static_cast<uint8_t>((y * 4 + x / 64 + n) & 255);
            p[2] = static_cast<uint8_t>((255 - x * 255 / kWidth + n) & 255);
            p[3] = static_cast<uint8_t>(200 + ((x / 16 + n) & 55));
        }
    }
    return rows;
}

void convertImage(benchmark::State& state, SrgbTransform::Precision precision, uint32_t height) {
    Document d;
    SrgbTransform t;
    if (d.doc == nullptr || t.create(d.doc->source(), 8, 8, precision) != RC_SUCCESS || !t.active()) {
        state.SkipWithError(("no usable CMYK profile at " + profilePath()).c_str());
        return;
    }
    const Bytes rows = photoRows();
    Bytes out(static_cast<size_t>(kWidth) * 3);
    for (auto _ : state) {
        for (uint32_t y = 0; y < height; ++y) {
            t.convert(&rows[static_cast<size_t>(y % kDistinctRows) * kWidth * 4], out.data(), kWidth);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * height);
}

void BM_CmykImageOptimised(benchmark::State& state) {
    convertImage(state, SrgbTransform::Precision::kOptimised, kHeight);
}
// The exact path on a tenth of the image: it is the yardstick, not a choice.
void BM_CmykRowsExact(benchmark::State& state) { convertImage(state, SrgbTransform::Precision::kExact, kHeight / 10); }

void BM_CmykTransformCreation(benchmark::State& state) {
    Document d;
    if (d.doc == nullptr) {
        state.SkipWithError("no CMYK profile");
        return;
    }
    for (auto _ : state) {
        SrgbTransform t;
        benchmark::DoNotOptimize(t.create(d.doc->source(), 8, 8));
    }
}

}  // namespace

BENCHMARK(BM_CmykImageOptimised)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CmykRowsExact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CmykTransformCreation)->Unit(benchmark::kMillisecond)->UseRealTime();

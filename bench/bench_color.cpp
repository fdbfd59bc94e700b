// Row conversion speed of the CMYK and Lab converters: one 8000-pixel row
// per iteration, as a wide CMYK or Lab file's load converts it. Pixels per
// second are reported as items_per_second.
#include <benchmark/benchmark.h>

#include <px/color.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int32_t kRowPixels = 8000;

struct Converter {
    int32_t common[5] = {50};
    int32_t cmyk[3] = {12, 250, 1};
    int32_t lab[8] = {32, 16, 0, 100, 130, 260, 130, 260};
    ClrConverter* handle = nullptr;

    explicit Converter(int32_t kind) {
        ClrOptions options{};
        options.structSize = CLR_OPTIONS_SIZE;
        options.model = kind == CLR_KIND_CMYK ? 2 : 1;
        options.common = common;
        options.cmykBlock = kind == CLR_KIND_CMYK ? cmyk : nullptr;
        options.labBlock = kind == CLR_KIND_LAB ? lab : nullptr;
        options.channelModel = options.model;
        options.bitsPerSample = 8;
        ClrCreateConverter(&handle, kind, CLR_KIND_RGB, &options);
    }
    ~Converter() { ClrFreeConverter(handle); }
};

// Every pixel differs from its neighbour, the worst case for any caching of
// repeated colours.
std::vector<uint8_t> noisyRow(int32_t stride) {
    std::vector<uint8_t> row(static_cast<size_t>(kRowPixels) * stride);
    uint32_t state = 12345;
    for (auto& byte : row) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return row;
}

// A smooth ramp: neighbouring pixels repeat, as in flat or graded artwork.
std::vector<uint8_t> rampRow(int32_t stride) {
    std::vector<uint8_t> row(static_cast<size_t>(kRowPixels) * stride);
    for (int32_t x = 0; x < kRowPixels; ++x)
        for (int32_t s = 0; s < stride; ++s)
            row[static_cast<size_t>(x) * stride + s] = static_cast<uint8_t>(x * (s + 1) / 97);
    return row;
}

void convertRow(benchmark::State& state, int32_t kind, int32_t sourceStride, int32_t targetStride, bool noisy) {
    Converter converter(kind);
    if (converter.handle == nullptr) {
        state.SkipWithError("converter not created");
        return;
    }
    const std::vector<uint8_t> source = noisy ? noisyRow(sourceStride) : rampRow(sourceStride);
    std::vector<uint8_t> target(static_cast<size_t>(kRowPixels) * targetStride);
    for (auto _ : state) {
        ClrConvertPixels(converter.handle, source.data(), target.data(), kRowPixels, sourceStride, targetStride, 0);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kRowPixels);
}

void BM_CmykPacked(benchmark::State& state) { convertRow(state, CLR_KIND_CMYK, 4, 3, true); }
void BM_CmykExtraToAlpha(benchmark::State& state) { convertRow(state, CLR_KIND_CMYK, 5, 4, true); }
void BM_LabPackedNoisy(benchmark::State& state) { convertRow(state, CLR_KIND_LAB, 3, 3, true); }
void BM_LabPackedRamp(benchmark::State& state) { convertRow(state, CLR_KIND_LAB, 3, 3, false); }
void BM_LabExtraToAlpha(benchmark::State& state) { convertRow(state, CLR_KIND_LAB, 4, 4, true); }

BENCHMARK(BM_CmykPacked);
BENCHMARK(BM_CmykExtraToAlpha);
BENCHMARK(BM_LabPackedNoisy);
BENCHMARK(BM_LabPackedRamp);
BENCHMARK(BM_LabExtraToAlpha);

}  // namespace

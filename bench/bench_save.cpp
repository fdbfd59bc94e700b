// fltSave throughput on an 8000-pixel-wide RGB image, photographic-like
// (smooth gradients with noise) and flat, and the module's peak memory for
// two heights: it holds one packing buffer, never the image, so the peak
// must not grow with the height.
//
// The host here keeps only a few hundred distinct rows and hands them out
// in turn, so that the kernel's memory counters see the module alone.
#include <benchmark/benchmark.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 8000;
constexpr int kDistinctRows = 256;

struct RowHost {
    BitmapHandle bitmap{};
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> buffer;
    SavePalette palette{};
};

RowHost* gHost = nullptr;

void buildRows(RowHost& host, bool photographic) {
    std::mt19937 rng(42);
    host.rows.assign(kDistinctRows, std::vector<uint8_t>(3 * kWidth));
    for (int y = 0; y < kDistinctRows; ++y) {
        std::vector<uint8_t>& row = host.rows[y];
        for (int32_t x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                int v = photographic ? (x * (c + 1) / 40 + y * (3 - c) / 2) % 256 + static_cast<int>(rng() % 9) - 4
                                     : 40 + 60 * c;
                row[3 * x + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
}

int32_t prepare(BitmapHandle*, BitmapHandle** prepared, int32_t, int32_t*, uint8_t** rowBuffer, int32_t, void*, void*,
                SavePalette** palette) {
    *prepared = &gHost->bitmap;
    *rowBuffer = gHost->buffer.data();
    *palette = &gHost->palette;
    return 1;
}

int32_t fetch(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t rowIndex, int32_t, int32_t, void*, void*,
              SavePalette*) {
    const std::vector<uint8_t>& row = gHost->rows[rowIndex % kDistinctRows];
    std::memcpy(rowBuffer, row.data(), row.size());
    return 1;
}

int32_t release(BitmapHandle*, BitmapHandle**, int32_t*, uint8_t**, SavePalette**) { return 1; }

void saveImage(benchmark::State& state, bool photographic) {
    int32_t height = static_cast<int32_t>(state.range(0));
    RowHost host;
    gHost = &host;
    buildRows(host, photographic);
    host.bitmap.structSize = PX_BITMAP_STRUCT_SIZE;
    host.bitmap.width = kWidth;
    host.bitmap.height = height;
    host.bitmap.bitsPerPixel = 24;
    host.bitmap.bytesPerLine = KrnBytesPerLine(kWidth, 24);
    host.bitmap.orientation = 1;
    host.bitmap.xResolution = host.bitmap.yResolution = 72;
    host.buffer.assign(static_cast<size_t>(host.bitmap.bytesPerLine), 0);
    std::string path = "/tmp/bench_save_" + std::to_string(getpid()) + ".psd";
    int64_t liveBefore = KrnTestLiveBytes();
    for (auto _ : state) {
        SaveRequest r{};
        r.fileName = path.c_str();
        r.bitmap = &host.bitmap;
        r.bitsPerPixel = 24;
        r.prepareCallback = prepare;
        r.rowCallback = fetch;
        r.releaseCallback = release;
        if (fltSave(&r) != RC_SUCCESS) state.SkipWithError("fltSave failed");
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long fileBytes = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        fileBytes = std::ftell(f);
        std::fclose(f);
    }
    std::remove(path.c_str());
    int64_t pixels = int64_t{kWidth} * height * 3;
    state.SetBytesProcessed(state.iterations() * pixels);
    // The counter is a high-water mark over the whole run of this program,
    // so equal values for both heights show that the peak does not grow.
    state.counters["module_peak_KiB"] = static_cast<double>(KrnTestPeakBytes() - liveBefore) / 1024.0;
    state.counters["ratio"] = static_cast<double>(fileBytes) / static_cast<double>(pixels);
    gHost = nullptr;
}

void BM_SavePhotographic(benchmark::State& state) { saveImage(state, true); }
void BM_SaveFlat(benchmark::State& state) { saveImage(state, false); }

BENCHMARK(BM_SavePhotographic)->Arg(1000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveFlat)->Arg(1000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

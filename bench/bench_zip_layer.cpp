// ZIP layer decode: a 4000 x 3000 16-bit RGB layer with transparency, each
// channel one zlib stream with the row predictor (as 16-bit documents store
// their layers in an 'Lr16' block), written once to /tmp. Beside the
// module's decode stands zlib's own inflate of the same streams into one
// buffer each, the floor any decoder of these files pays.
// Counters: MB/s of decoded samples, and the kernel memory the load holds
// at its peak, at three layer heights (it must not grow with the height
// beyond the planes the classic layer load keeps).
#include <benchmark/benchmark.h>
#include <px/extension.h>
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 4000;
constexpr int16_t kChannelIds[] = {-1, 0, 1, 2};

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
void putText(std::vector<uint8_t>& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

// Smooth gradients with noise in the low bits, as a 16-bit photograph has;
// the transparency is opaque with a soft edge.
uint16_t sample(int16_t id, uint32_t x, uint32_t y) {
    if (id < 0) return x < 64 ? static_cast<uint16_t>(x * 1024) : 0xFFFF;
    const uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (static_cast<uint32_t>(id + 7) * 977u);
    const uint32_t base = (x * 11 + y * 13 + static_cast<uint32_t>(id) * 9000) & 0xFFFF;
    return static_cast<uint16_t>((base & 0xFF00) | ((base + (h >> 24)) & 0xFF));
}

// One channel: rows with the 16-bit predictor, deflated in one stream.
std::vector<uint8_t> channelStream(int16_t id, uint32_t height) {
    std::vector<uint8_t> rows(static_cast<size_t>(kWidth) * height * 2);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.data() + static_cast<size_t>(y) * kWidth * 2;
        uint16_t previous = 0;
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint16_t v = sample(id, x, y);
            const uint16_t d = x == 0 ? v : static_cast<uint16_t>(v - previous);
            previous = v;
            row[2 * x] = static_cast<uint8_t>(d >> 8);
            row[2 * x + 1] = static_cast<uint8_t>(d);
        }
    }
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 6);
    out.resize(size);
    return out;
}

struct LayerFile {
    std::string path;
    uint32_t height = 0;
    std::vector<std::vector<uint8_t>> streams;
};

std::vector<uint8_t> buildFile(const LayerFile& f) {
    std::vector<uint8_t> body;
    put16(body, 1);  // one layer
    for (uint32_t v : {0u, 0u, f.height, kWidth}) put32(body, v);
    put16(body, 4);
    for (size_t k = 0; k < 4; ++k) {
        put16(body, static_cast<uint16_t>(kChannelIds[k]));
        put32(body, static_cast<uint32_t>(f.streams[k].size() + 2));
    }
    putText(body, "8BIMnorm");
    for (int v : {255, 0, 8, 0}) body.push_back(static_cast<uint8_t>(v));
    put32(body, 16);
    put32(body, 0);
    put32(body, 0);
    for (int v : {4, int{'z'}, int{'i'}, int{'p'}, 0, 0, 0, 0}) body.push_back(static_cast<uint8_t>(v));
    for (const auto& s : f.streams) {
        put16(body, 3);
        body.insert(body.end(), s.begin(), s.end());
    }
    std::vector<uint8_t> section;
    put32(section, 0);  // empty layer info
    put32(section, 0);  // empty global mask
    putText(section, "8BIMLr16");
    put32(section, static_cast<uint32_t>(body.size()));
    section.insert(section.end(), body.begin(), body.end());
    while (section.size() % 4) section.push_back(0);

    std::vector<uint8_t> file;
    putText(file, "8BPS");
    put16(file, 1);
    for (int i = 0; i < 6; ++i) file.push_back(0);
    put16(file, 3);
    put32(file, 1);  // a 1 x 1 composite: the layer is what is measured
    put32(file, 1);
    put16(file, 16);
    put16(file, 3);
    put32(file, 0);
    put32(file, 0);
    put32(file, static_cast<uint32_t>(section.size()));
    file.insert(file.end(), section.begin(), section.end());
    put16(file, 0);
    for (int i = 0; i < 6; ++i) file.push_back(0);
    return file;
}

const LayerFile& layerFile(uint32_t height) {
    static LayerFile files[3];
    const size_t slot = height == 3000 ? 0 : height == 1500 ? 1 : 2;
    LayerFile& f = files[slot];
    if (!f.path.empty()) return f;
    f.height = height;
    f.path = "/tmp/pxpsd-bench-zip-layer-" + std::to_string(height) + ".psd";
    for (int16_t id : kChannelIds) f.streams.push_back(channelStream(id, height));
    const std::vector<uint8_t> bytes = buildFile(f);
    FILE* out = std::fopen(f.path.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
    std::fclose(out);
    return f;
}

double decodedBytes(uint32_t height) { return double{kWidth} * height * 2 * 4; }

void BM_ZlibInflateOnly(benchmark::State& state) {
    const LayerFile& f = layerFile(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * f.height * 2);
    for (auto _ : state) {
        for (const auto& s : f.streams) {
            uLongf size = static_cast<uLongf>(out.size());
            if (uncompress(out.data(), &size, s.data(), static_cast<uLong>(s.size())) != Z_OK) std::abort();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MB/s"] =
        benchmark::Counter(decodedBytes(f.height) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

int32_t dropRow(void* context, const PxPixelFormat* format, const void* row, uint32_t) {
    auto* sum = static_cast<uint64_t*>(context);
    *sum += static_cast<const uint8_t*>(row)[format->rowBytes - 1];
    return RC_SUCCESS;
}

void BM_ExtensionLayerU16(benchmark::State& state) {
    const LayerFile& f = layerFile(static_cast<uint32_t>(state.range(0)));
    int64_t peak = 0;
    for (auto _ : state) {
        PxOpenRequest open{};
        open.structSize = sizeof open;
        open.fileName = f.path.c_str();
        PxDocument* document = nullptr;
        if (pxOpenDocument(&open, &document) != RC_SUCCESS) std::abort();
        uint64_t sum = 0;
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.source = PX_SOURCE_LAYER;
        request.space = PX_SPACE_STORED;
        request.flags = PX_PIXELS_ALPHA;
        request.rowCallback = dropRow;
        request.context = &sum;
        request.format.structSize = sizeof request.format;
        const int64_t before = KrnTestLiveBytes();
        KrnTestResetPeak();
        if (pxLoadPixels(document, &request) != RC_SUCCESS) std::abort();
        peak = KrnTestPeakBytes() - before;
        pxCloseDocument(document);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["MB/s"] =
        benchmark::Counter(decodedBytes(f.height) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_KiB"] = static_cast<double>(peak) / 1024;
}

int32_t dropBitmapRow(void*, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t, int32_t) { return RC_SUCCESS; }

// The classic layer load at 24 bits: the 8-bit planes of the layer are
// what it holds.
void BM_FltLoadLayer24(benchmark::State& state) {
    const LayerFile& f = layerFile(static_cast<uint32_t>(state.range(0)));
    int64_t peak = 0;
    for (auto _ : state) {
        BitmapHandle target;
        KrnInitBitmap(&target, PX_BITMAP_STRUCT_SIZE, static_cast<int32_t>(kWidth), static_cast<int32_t>(f.height), 24);
        LayerInfo info{};
        info.structSize = PX_LAYERINFO_STRUCT_SIZE;
        LoadRequest load{};
        load.fileName = f.path.c_str();
        load.bitmap = &target;
        load.rowCallback = dropBitmapRow;
        load.layerInfo = &info;
        const int64_t before = KrnTestLiveBytes();
        KrnTestResetPeak();
        if (fltLoad(&load) != RC_SUCCESS) std::abort();
        peak = KrnTestPeakBytes() - before;
        KrnFreeBitmap(&target);
    }
    state.counters["MB/s"] =
        benchmark::Counter(decodedBytes(f.height) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_KiB"] = static_cast<double>(peak) / 1024;
}

BENCHMARK(BM_ZlibInflateOnly)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtensionLayerU16)->Arg(750)->Arg(1500)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FltLoadLayer24)->Arg(750)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

// Composite load throughput: large generated PSD files (written once to
// /tmp) streamed through fltLoad into a callback that discards the rows.
// Counters: MB/s of decoded samples, seeks and reads per row, and the
// memory the load holds while rows flow (it must not grow with the height).
#include <benchmark/benchmark.h>
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Picture {
    const char* name;
    int16_t mode, depth, channels;
    uint32_t columns, rows;
    bool rle;
    int32_t bitsPerPixel;
};

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

// Literal runs up to 128 bytes, repeats of 3 to 128.
void packBits(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        size_t start = i, len = 0;
        while (i < n && len < 128) {
            if (i + 2 < n && p[i] == p[i + 1] && p[i] == p[i + 2]) break;
            ++i;
            ++len;
        }
        out.push_back(static_cast<uint8_t>(len - 1));
        out.insert(out.end(), p + start, p + start + len);
    }
}

// A picture with flat stretches and busy ones, so that run-length rows mix
// repeats and literals as photographs and drawings do.
void planeRow(const Picture& s, uint32_t c, uint32_t y, std::vector<uint8_t>& row) {
    const uint32_t samples = s.columns;
    const uint32_t bytes = s.depth == 16 ? 2 : 1;
    row.assign(static_cast<size_t>(samples) * bytes, 0);
    for (uint32_t x = 0; x < samples; ++x) {
        uint32_t v;
        if ((x / 512 + y / 256) % 2 == 0) {
            v = (x / 8 + y / 16 + c * 40) & 0xff;
        } else {
            uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (c * 977u);
            v = (x / 2 + (h >> 28)) & 0xff;
        }
        if (bytes == 2) {
            row[2 * x] = static_cast<uint8_t>(v);
            row[2 * x + 1] = static_cast<uint8_t>(v * 3);
        } else {
            row[x] = static_cast<uint8_t>(v);
        }
    }
}

std::string pathOf(const Picture& s) { return std::string("/tmp/pxbench-load-") + s.name + ".psd"; }

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

void writeFile(const Picture& s) {
    const std::string path = pathOf(s);
    if (exists(path)) return;
    const std::string partial = path + ".part";
    FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) return;
    std::vector<uint8_t> head = {'8', 'B', 'P', 'S'};
    put16(head, 1);
    head.insert(head.end(), 6, 0);
    put16(head, static_cast<uint16_t>(s.channels));
    put32(head, s.rows);
    put32(head, s.columns);
    put16(head, static_cast<uint16_t>(s.depth));
    put16(head, static_cast<uint16_t>(s.mode));
    put32(head, 0);
    put32(head, 0);
    put32(head, 0);
    put16(head, s.rle ? 1 : 0);
    std::fwrite(head.data(), 1, head.size(), f);
    std::vector<uint8_t> row, packed, table;
    const long tableAt = std::ftell(f);
    if (s.rle) {
        std::vector<uint8_t> zeros(2ull * s.rows * s.channels, 0);
        std::fwrite(zeros.data(), 1, zeros.size(), f);
    }
    for (uint32_t c = 0; c < static_cast<uint32_t>(s.channels); ++c) {
        for (uint32_t y = 0; y < s.rows; ++y) {
            planeRow(s, c, y, row);
            if (!s.rle) {
                std::fwrite(row.data(), 1, row.size(), f);
                continue;
            }
            packed.clear();
            packBits(row.data(), row.size(), packed);
            put16(table, static_cast<uint32_t>(packed.size()));
            std::fwrite(packed.data(), 1, packed.size(), f);
        }
    }
    if (s.rle) {
        std::fseek(f, tableAt, SEEK_SET);
        std::fwrite(table.data(), 1, table.size(), f);
    }
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());
}

struct Observed {
    int64_t liveBefore = 0;
    int64_t liveMax = 0;
    int64_t rows = 0;
};

int32_t discardRow(void* context, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, int32_t) {
    auto* o = static_cast<Observed*>(context);
    o->liveMax = std::max(o->liveMax, KrnTestLiveBytes());
    ++o->rows;
    benchmark::DoNotOptimize(row[0]);
    return 1;
}

int32_t loadOnce(const Picture& s, Observed& observed) {
    BitmapHandle target{};
    KrnInitBitmap(&target, PX_BITMAP_STRUCT_SIZE, static_cast<int32_t>(s.columns), static_cast<int32_t>(s.rows),
                  s.bitsPerPixel);
    const std::string path = pathOf(s);
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &target;
    request.rowCallback = discardRow;
    request.callbackContext = &observed;
    observed.liveBefore = KrnTestLiveBytes();
    return fltLoad(&request);
}

void runLoad(benchmark::State& state, const Picture& s) {
    writeFile(s);
    if (!exists(pathOf(s))) {
        state.SkipWithError("cannot write the benchmark file");
        return;
    }
    Observed observed;
    int64_t seeks = 0, reads = 0;
    for (auto _ : state) {
        observed = Observed{};
        KrnTestReset();
        int32_t rc = loadOnce(s, observed);
        seeks = KrnTestCallCount(KRN_TEST_SEEK);
        reads = KrnTestCallCount(KRN_TEST_READ);
        if (rc != RC_SUCCESS || observed.rows != s.rows) {
            state.SkipWithError("load failed");
            return;
        }
    }
    const int64_t sampleBytes = int64_t{s.columns} * s.rows * s.channels * (s.depth == 16 ? 2 : 1);
    state.SetBytesProcessed(state.iterations() * sampleBytes);
    state.counters["seeks_per_row"] = static_cast<double>(seeks) / s.rows;
    state.counters["reads_per_row"] = static_cast<double>(reads) / s.rows;
    state.counters["held_bytes"] = static_cast<double>(observed.liveMax - observed.liveBefore);
    state.counters["file_MB"] = [&] {
        struct stat st {};
        stat(pathOf(s).c_str(), &st);
        return static_cast<double>(st.st_size) / 1e6;
    }();
}

const Picture kPictures[] = {
    {"rgb8-raw", 3, 8, 3, 8000, 6000, false, 24},
    {"rgb8-rle", 3, 8, 3, 8000, 6000, true, 24},
    {"rgba8-rle", 3, 8, 4, 8000, 6000, true, 32},
    {"rgb16-raw", 3, 16, 3, 8000, 6000, false, 48},
    {"rgb16-rle", 3, 16, 3, 8000, 6000, true, 48},
    {"cmyk8-rle", 4, 8, 4, 8000, 6000, true, 24},
    {"cmyk16-raw", 4, 16, 4, 8000, 6000, false, 24},
    {"lab8-raw", 9, 8, 3, 8000, 6000, false, 24},
    {"grey8-raw", 1, 8, 1, 8000, 6000, false, 8},
    {"grey8-rle", 1, 8, 1, 8000, 6000, true, 8},
    // Many short rows: the per-row seeks and reads dominate.
    {"rgba8-rle-tall-narrow", 3, 8, 4, 16, 2000000, true, 32},
    // The same width at two heights: the memory held must be the same.
    {"rgb8-rle-h1000", 3, 8, 3, 8000, 1000, true, 24},
    {"rgb8-rle-h12000", 3, 8, 3, 8000, 12000, true, 24},
};

int registerAll() {
    for (const Picture& s : kPictures) {
        benchmark::RegisterBenchmark((std::string("Load/") + s.name).c_str(),
                                     [s](benchmark::State& st) { runLoad(st, s); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
            ->UseRealTime();
    }
    return 0;
}

const int kRegistered = registerAll();

}  // namespace

// The kernel's file service under the module's two access patterns: a load
// that seeks before every row read of several interleaved planes, and a save
// that alternates a 2-byte size-table entry with the row data far behind it.
// The counters report system calls per kernel call.
#include <px/kernel.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRows = 2000;
constexpr int32_t kRowBytes = 800;
constexpr int32_t kPlanes = 3;

std::string benchPath(const char* stem) { return "/tmp/pxbench-" + std::to_string(getpid()) + "-" + stem; }

int64_t ioCalls() {
    std::ifstream f("/proc/self/io");
    std::string key;
    int64_t value = 0, calls = 0;
    while (f >> key >> value)
        if (key == "syscr:" || key == "syscw:") calls += value;
    return calls;
}

void makeImageFile(const std::string& path) {
    std::vector<char> data(static_cast<size_t>(kRows) * kRowBytes * kPlanes + 2 * kRows * kPlanes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Per row: the row's length from the size table (2 bytes), then the row of
// each plane, each after a seek.
void BM_LoadRowByRow(benchmark::State& state) {
    std::string path = benchPath("load");
    makeImageFile(path);
    std::vector<uint8_t> row(kRowBytes);
    const int32_t table = 0, data = 2 * kRows * kPlanes;
    int64_t calls = 0, ops = 0;
    for (auto _ : state) {
        int64_t before = ioCalls();
        int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
        for (int32_t r = 0; r < kRows; ++r)
            for (int32_t p = 0; p < kPlanes; ++p) {
                uint8_t length[2];
                KrnSeekFile(file, table + 2 * (p * kRows + r), KRN_SEEK_SET);
                KrnReadFile(file, length, 2);
                KrnSeekFile(file, data + (p * kRows + r) * kRowBytes, KRN_SEEK_SET);
                benchmark::DoNotOptimize(KrnReadFile(file, row.data(), kRowBytes));
            }
        KrnCloseFile(file);
        calls += ioCalls() - before;
        ops += 4 * kRows * kPlanes;
    }
    state.SetItemsProcessed(ops);
    state.counters["syscalls_per_op"] = static_cast<double>(calls) / static_cast<double>(ops);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadRowByRow)->Unit(benchmark::kMillisecond);

// The same reads with one system call each, for scale.
void BM_LoadRowByRowUnbuffered(benchmark::State& state) {
    std::string path = benchPath("raw");
    makeImageFile(path);
    std::vector<uint8_t> row(kRowBytes);
    const int32_t table = 0, data = 2 * kRows * kPlanes;
    int64_t ops = 0;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (int32_t r = 0; r < kRows; ++r)
            for (int32_t p = 0; p < kPlanes; ++p) {
                uint8_t length[2];
                benchmark::DoNotOptimize(pread(fd, length, 2, table + 2 * (p * kRows + r)));
                benchmark::DoNotOptimize(pread(fd, row.data(), kRowBytes, data + (p * kRows + r) * kRowBytes));
            }
        close(fd);
        ops += 4 * kRows * kPlanes;
    }
    state.SetItemsProcessed(ops);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadRowByRowUnbuffered)->Unit(benchmark::kMillisecond);

// Per row and plane: seek to the size table, write 2 bytes; seek to the
// data, write the packed row.
void BM_SaveSizeTableAndRows(benchmark::State& state) {
    std::string path = benchPath("save");
    std::vector<uint8_t> row(kRowBytes, 0x5a);
    const int32_t table = 30, data = table + 2 * kRows * kPlanes;
    int64_t calls = 0, ops = 0;
    for (auto _ : state) {
        int64_t before = ioCalls();
        int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC, KRN_S_IWRITE);
        int32_t dataPos = data;
        for (int32_t p = 0; p < kPlanes; ++p)
            for (int32_t r = 0; r < kRows; ++r) {
                uint8_t length[2] = {static_cast<uint8_t>(kRowBytes >> 8), static_cast<uint8_t>(kRowBytes)};
                KrnSeekFile(file, table + 2 * (p * kRows + r), KRN_SEEK_SET);
                KrnWriteFile(file, length, 2);
                KrnSeekFile(file, dataPos, KRN_SEEK_SET);
                KrnWriteFile(file, row.data(), kRowBytes);
                dataPos += kRowBytes;
            }
        benchmark::DoNotOptimize(KrnCloseFile(file));
        calls += ioCalls() - before;
        ops += 4 * kRows * kPlanes;
    }
    state.SetItemsProcessed(ops);
    state.counters["syscalls_per_op"] = static_cast<double>(calls) / static_cast<double>(ops);
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveSizeTableAndRows)->Unit(benchmark::kMillisecond);

}  // namespace

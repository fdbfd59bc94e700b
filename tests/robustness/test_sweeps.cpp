// Every corpus file, damaged in every way a reader's arithmetic can meet:
// cut at every byte of its first 64 KiB and at every structure and row
// boundary after; one bit flipped across the header, the section lengths and
// the first composite rows; each count, length and size field set to the
// values where signed and unsigned readings part. The damage is a kernel
// file view (KrnTestLimitFileLength, KrnTestPatchFile), so no file is
// written. Each damaged file goes through fltInfo with a layer request,
// fltLoad of the composite and fltLoad of a layer; each call must end in a
// result code with every block and file given back and rows in order.
//
// The corpus is split into groups of about equal cost, one test each, so
// that ctest runs them in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <numeric>

#include "corpus.h"
#include "psd_fields.h"
#include "robust_harness.h"
#include "temp_files.h"

namespace robust {
namespace {

constexpr int kGroups = 12;
constexpr uint64_t kEveryPrefix = 64 * 1024;
constexpr int kMaxProblemsPerFile = 5;
constexpr int32_t kRowsLoaded = 16;

const uint32_t kValues32[] = {0, 1, 0xFFFFFFFFu, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u};
const uint16_t kValues16[] = {0, 1, 0xFFFF, 0x7FFF, 0x8000};

struct Counts {
    int64_t prefixes = 0, flips = 0, values = 0, calls = 0;
};

// One corpus file and what its clean reading gives.
class Subject {
public:
    explicit Subject(const std::string& path) : path_(path) {
        Outcome clean = info(path);
        const int32_t count = clean.result == RC_SUCCESS ? clean.info.layerCount : 0;
        layer_ = std::max(count - 1, 0);
        // Damage reaches the rows through the header, the lengths and the
        // first rows' bytes: the top rows show it as well as all of them do.
        form_ = reportedForm(clean);
        form_.height = std::min(form_.height, kRowsLoaded);
        layerForm_ = reportedForm(info(path, layer_));
    }

    // The three entry points on the file as the kernel view shows it now.
    void probe(const std::string& damage, Counts& counts) { probe(damage, true, true, counts); }

    void probe(const std::string& damage, bool composite, bool layer, Counts& counts) {
        static const char* const kCalls[] = {"fltInfo with a layer request", "fltLoad composite", "fltLoad layer"};
        report(kCalls[0], damage, info(path_, layer_));
        if (composite) report(kCalls[1], damage, loadComposite(path_, form_));
        if (layer) report(kCalls[2], damage, loadLayer(path_, layerForm_, layer_));
        counts.calls += 1 + composite + layer;
    }

private:
    void report(const char* call, const std::string& damage, const Outcome& o) {
        if (o.ok() || problems_ >= kMaxProblemsPerFile) return;
        ++problems_;
        ADD_FAILURE() << path_ << " " << damage << ": " << call << ": " << o.problem << " [result " << o.result << "]";
    }

    std::string path_;
    int32_t layer_ = 0;
    BitmapHandle form_{}, layerForm_{};
    int problems_ = 0;
};

void cutAt(Subject& s, uint64_t length, bool composite, bool layer, Counts& counts) {
    KrnTestReset();
    KrnTestLimitFileLength(static_cast<int64_t>(length));
    s.probe("cut at " + std::to_string(length), composite, layer, counts);
    ++counts.prefixes;
    KrnTestReset();
}

void patch(Subject& s, uint64_t at, const uint8_t* bytes, int n, const std::string& damage, Counts& counts) {
    KrnTestReset();
    KrnTestPatchFile(static_cast<int64_t>(at), bytes, n);
    s.probe(damage, counts);
    KrnTestReset();
}

// fltInfo meets every cut of the first 64 KiB. The loads step over the
// colour-mode data and the resources by their lengths, and read each stored
// row in one read: a cut inside a skipped section, or anywhere inside one
// row, acts as the cut at its start does. So the composite load meets every
// cut of the header and of the first 256 bytes of the image data (its size
// table), the layer load every cut of the layer records and of the first
// 256 bytes of their channel data, and both the cuts around each boundary
// (section, resource, record, channel and row starts).
void truncations(Subject& s, const pxtest::Bytes& file, const FileMap& map, Counts& counts) {
    const uint64_t size = file.size();
    const uint64_t layers = map.lengthFields.size() == 3 ? map.lengthFields[2] : 0;
    const uint64_t layersEnd = map.layerData ? map.layerData + 256 : (map.imageData ? map.imageData : size);
    std::vector<bool> edge(std::min(size, kEveryPrefix) + 1, false);
    for (uint64_t b : map.boundaries)
        for (uint64_t n : {b - 1, b, b + 1})
            if (n < edge.size()) edge[n] = true;
    for (uint64_t at : map.lengthFields)
        for (uint64_t n = at; n <= at + 4 && n < edge.size(); ++n) edge[n] = true;
    for (uint64_t n = 0; n < std::min(size, kEveryPrefix); ++n) {
        const bool early = n <= 34 || edge[n];
        const bool inTable = map.imageData != 0 && n >= map.imageData && n < map.imageData + 256;
        const bool inRecords = layers != 0 && n >= layers && n < layersEnd;
        cutAt(s, n, early || inTable, early || inRecords, counts);
    }
    for (uint64_t b : map.boundaries) {
        for (uint64_t n : {b - 1, b, b + 1}) {
            if (n >= kEveryPrefix && n < size) cutAt(s, n, true, true, counts);
        }
    }
}

// Single bit flips over the header, the section lengths and the first 64
// bytes of the composite data.
void bitFlips(Subject& s, const pxtest::Bytes& file, const FileMap& map, Counts& counts) {
    std::vector<uint64_t> bytes;
    for (uint64_t i = 0; i < 26; ++i) bytes.push_back(i);
    for (uint64_t at : map.lengthFields)
        for (uint64_t i = 0; i < 4; ++i) bytes.push_back(at + i);
    if (map.imageData)
        for (uint64_t i = 0; i < 66; ++i) bytes.push_back(map.imageData + i);
    for (uint64_t at : bytes) {
        if (at >= file.size()) continue;
        for (int bit = 0; bit < 8; ++bit) {
            const uint8_t flipped = static_cast<uint8_t>(file[at] ^ (1u << bit));
            patch(s, at, &flipped, 1, "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped",
                  counts);
            ++counts.flips;
        }
    }
}

void boundaryValues(Subject& s, const FileMap& map, Counts& counts) {
    for (const Field& f : map.fields) {
        if (f.width == 4) {
            for (uint32_t v : kValues32) {
                const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
                patch(s, f.at, b, 4, "u32 at " + std::to_string(f.at) + " := " + std::to_string(v), counts);
                ++counts.values;
            }
        } else {
            for (uint16_t v : kValues16) {
                const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
                patch(s, f.at, b, 2, "u16 at " + std::to_string(f.at) + " := " + std::to_string(v), counts);
                ++counts.values;
            }
        }
    }
}

// Files ordered by size and dealt to the groups so that each group's cost
// (about the bytes swept) is close to the others'.
std::vector<std::string> groupFiles(int group) {
    std::vector<std::pair<uint64_t, std::string>> files;
    for (const auto& e : pxtest::corpusFiles())
        files.emplace_back(e["size"].get<uint64_t>(), e["file"].get<std::string>());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint64_t> cost(kGroups, 0);
    std::vector<std::string> mine;
    for (const auto& [size, name] : files) {
        const int g = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
        cost[g] += std::min<uint64_t>(size, kEveryPrefix) + 4096;
        if (g == group) mine.push_back(name);
    }
    return mine;
}

class Sweep : public testing::TestWithParam<int> {};

TEST_P(Sweep, DamagedFilesEndInAResultCode) {
    PXTEST_REQUIRE_CORPUS();
    Counts total;
    for (const std::string& name : groupFiles(GetParam())) {
        const std::string path = pxtest::corpusPath(name);
        const pxtest::Bytes file = pxtest::readFile(path);
        ASSERT_FALSE(file.empty()) << path;
        const FileMap map = mapFile(file);
        const auto start = std::chrono::steady_clock::now();
        Subject subject(path);
        Counts counts;
        truncations(subject, file, map, counts);
        bitFlips(subject, file, map, counts);
        boundaryValues(subject, map, counts);
        std::cout << "[ sweep    ] " << name << ": " << counts.prefixes << " cuts, " << counts.flips << " flips, "
                  << counts.values << " values, " << counts.calls << " calls, "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
        total.prefixes += counts.prefixes;
        total.flips += counts.flips;
        total.values += counts.values;
        total.calls += counts.calls;
    }
    std::cout << "[ sweep    ] group " << GetParam() << ": " << total.prefixes << " cuts, " << total.flips << " flips, "
              << total.values << " values, " << total.calls << " calls\n";
}

INSTANTIATE_TEST_SUITE_P(Corpus, Sweep, testing::Range(0, kGroups));

}  // namespace
}  // namespace robust

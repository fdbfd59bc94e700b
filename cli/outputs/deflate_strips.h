// The image data of a PNG file compressed on several threads: rows are
// gathered into strips, each strip is filtered and deflated on its own, and
// the pieces are joined into one zlib stream (every strip but the last ends
// on a byte boundary with a sync flush; the checksums are combined). Strips
// are written in order as they finish, at most a few more than the threads
// in memory at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pxcli {

// Adaptive: per row, the filter whose output bytes, read as signed, sum
// smallest. Sampled: the same choice judged on a quarter of the row.
enum class RowFilter { None, Sub, Up, Average, Paeth, Adaptive, Sampled };

struct StripPlan {
    size_t rowBytes = 0;    // one row without its filter byte
    size_t pixelBytes = 1;  // bytes a filter looks back (at least 1)
    RowFilter filter = RowFilter::Paeth;
    int level = 1;     // zlib level 0-9
    int strategy = 0;  // zlib strategy
    int threads = 1;   // 1: everything on the caller's thread
};

// Receives the zlib stream in pieces, in order, each with its CRC-32
// (worked out on the worker that compressed it); throws to stop the writer.
using StreamSink = std::function<void(const uint8_t* bytes, size_t size, uint32_t crc)>;

class StripDeflater {
public:
    StripDeflater(const StripPlan& plan, StreamSink sink);
    ~StripDeflater();
    StripDeflater(const StripDeflater&) = delete;
    StripDeflater& operator=(const StripDeflater&) = delete;

    void addRow(const uint8_t* row);
    // The last strip, the end of the stream and its checksum.
    void finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Filters one row into out (filter byte first, rowBytes + 1 bytes); prior
// is the row above, or nullptr for the first row.
void filterRow(RowFilter filter, const uint8_t* row, const uint8_t* prior, size_t rowBytes, size_t pixelBytes,
               uint8_t* out);

}  // namespace pxcli

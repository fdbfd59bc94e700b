/*
 * Turns stored image data into unpacked plane rows, one per call. open keeps a copy of the source
 * description, works out the row size and prepares whatever the compression code needs: nothing
 * more for raw rows, two file cursors per plane for run-length data, an inflating reader per plane
 * for ZIP. read branches on the same code. Raw rows are located from their index and may come in
 * any order, while the other two paths ignore the row number and advance their plane's state, so a
 * skipped or repeated call shifts the rows that follow.
 */
#include "load/plane_rows.h"

#include <px/results.h>

#include <algorithm>

#include "psd/layout.h"
#include "psd/packbits.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

// Row byte counts read per call while the run-length data starts are summed.
constexpr uint32_t kCountChunk = 2048;

uint32_t loadCount(const uint8_t* p, int32_t width) { return width == 4 ? loadU32(p) : loadU16(p); }

}  // namespace

bool isZip(uint16_t compression) {
    return compression == kCompressionZip || compression == kCompressionZipPrediction;
}

int32_t PlaneRows::open(const PlaneSource& source, int32_t planes) {
    s_ = source;
    planes_ = planes;
    // kMaxPlanes is the size of the cursor and reader arrays, so this test has to come before
    // anything indexes them.
    if (planes < 0 || planes > kMaxPlanes || planes > source.channels) return RC_BAD_FORMAT;
    // loadCount takes any width but 4 as 2, and the entry buffers hold 4 bytes at most.
    if (source.rowCountBytes != 2 && source.rowCountBytes != 4) return RC_BAD_FORMAT;
    rowBytes_ = planeRowBytes(source.depth, source.columns);
    if (source.compression == kCompressionRaw) return RC_SUCCESS;
    if (isZip(source.compression)) return openZip();
    return openRuns();
}

// The stored row sizes of one plane add up to the length of its packed rows, which gives openRuns
// the start of the next plane.
int32_t PlaneRows::sumCounts(int64_t position, uint64_t& sum) {
    sum = 0;
    FileReader in(s_.file, s_.version);
    if (int32_t rc = seekTo(in, position); rc != RC_SUCCESS) return rc;
    const int32_t width = s_.rowCountBytes;
    uint8_t chunk[kCountChunk * 4];
    // 5000 rows are read as 2048, 2048 and 904 entries.
    for (uint64_t left = s_.rows; left > 0;) {
        const uint32_t n = left < kCountChunk ? static_cast<uint32_t>(left) : kCountChunk;
        if (int32_t rc = in.read(chunk, int64_t{n} * width); rc != RC_SUCCESS) return rc;
        for (uint32_t i = 0; i < n; ++i) sum += loadCount(chunk + width * i, width);
        left -= n;
    }
    return RC_SUCCESS;
}

// Every plane's count table comes first, then the packed rows plane after
// plane: each plane read gets a cursor into its table and one into its rows.
int32_t PlaneRows::openRuns() {
    // At worst a one-byte literal before every byte.
    packedBytes_ = std::max<uint64_t>(2 * rowBytes_, 1);
    if (!packed_.allocate(packedBytes_)) return RC_NO_MEMORY;
    const int64_t table = int64_t{s_.rowCountBytes} * s_.rows;
    for (int32_t c = 0; c < planes_; ++c) countCursor_[c] = s_.dataStart + c * table;
    // The table covers all stored channels, even those not read: 4 channels of 100 rows with
    // 2-byte counts put the first packed row 800 bytes after dataStart.
    if (planes_ > 0) dataCursor_[0] = s_.dataStart + table * s_.channels;
    for (int32_t c = 1; c < planes_; ++c) {
        uint64_t sum = 0;
        if (int32_t rc = sumCounts(countCursor_[c - 1], sum); rc != RC_SUCCESS) return rc;
        dataCursor_[c] = dataCursor_[c - 1] + static_cast<int64_t>(sum);
    }
    return RC_SUCCESS;
}

int32_t PlaneRows::openZip() {
    const int32_t bits = s_.depth == 1 ? 8 : s_.depth;
    const bool prediction = s_.compression == kCompressionZipPrediction;
    // Prediction works on whole samples; a 1-bit row has none.
    if (prediction && s_.depth == 1) return RC_BAD_FORMAT;
    uint64_t rows = uint64_t{s_.rows} * static_cast<uint64_t>(s_.channels);
    // Checked in 64 bits before narrowing; it also keeps the skip distance below within 32 bits,
    // as c is less than channels.
    if (rows > UINT32_MAX) return RC_BAD_FORMAT;
    const int64_t bytes = s_.dataEnd - s_.dataStart;
    for (int32_t c = 0; c < planes_; ++c) {
        int32_t rc = zip_[c].open(s_.file, s_.dataStart, bytes, rowBytes_, static_cast<uint32_t>(rows),
                                  bits, prediction, s_.version);
        // With 100 rows per plane, plane 2 starts after 200 rows of the shared stream.
        if (rc == RC_SUCCESS) rc = zip_[c].skipRows(static_cast<uint32_t>(c) * s_.rows);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

int32_t PlaneRows::readRaw(int32_t c, uint32_t r, uint8_t* dst) {
    if (rowBytes_ == 0) return RC_SUCCESS;
    // Plane 2, row 5 of 100-row planes is index 205; at 300 bytes a row it lies 61500 bytes after
    // dataStart.
    uint64_t index = static_cast<uint64_t>(c) * s_.rows + r;
    uint64_t offset = 0;
    if (__builtin_mul_overflow(index, rowBytes_, &offset)) return RC_READ_FAILED;
    const uint64_t position = static_cast<uint64_t>(s_.dataStart) + offset;
    // A sum smaller than one of its terms has wrapped.
    if (position < offset || position > static_cast<uint64_t>(INT64_MAX)) return RC_READ_FAILED;
    FileReader in(s_.file, s_.version);
    if (int32_t rc = seekTo(in, static_cast<int64_t>(position)); rc != RC_SUCCESS) return rc;
    return in.read(dst, static_cast<int64_t>(rowBytes_));
}

int32_t PlaneRows::readPacked(int32_t c, uint8_t* dst) {
    FileReader in(s_.file, s_.version);
    uint8_t entry[4];
    int32_t rc = seekTo(in, countCursor_[c]);
    if (rc == RC_SUCCESS) rc = in.read(entry, s_.rowCountBytes);
    if (rc != RC_SUCCESS) return rc;
    const uint32_t count = loadCount(entry, s_.rowCountBytes);
    countCursor_[c] += s_.rowCountBytes;
    // A row longer than any coding of a full row is not PackBits data.
    if (count > packedBytes_) return RC_BAD_FORMAT;
    rc = seekTo(in, dataCursor_[c]);
    if (rc == RC_SUCCESS) rc = in.read(packed_.get(), count);
    if (rc != RC_SUCCESS) return rc;
    // Advances by the stored count, not by what unpackRow consumed, so surplus bytes in one row
    // cannot displace the next.
    dataCursor_[c] += count;
    const size_t produced = unpackRow(packed_.get(), count, dst, 1, rowBytes_);
    return produced < rowBytes_ ? RC_BAD_FORMAT : RC_SUCCESS;
}

int32_t PlaneRows::read(int32_t c, uint32_t r, uint8_t* dst) {
    if (c < 0 || c >= planes_) return RC_BAD_PARAMETER;
    if (s_.compression == kCompressionRaw) return readRaw(c, r, dst);
    if (isZip(s_.compression)) return zip_[c].readRow(dst);
    return readPacked(c, dst);
}

int32_t PlaneRows::finish() {
    // The last reader stands at the end of the stream only if the last stored plane was among
    // those read.
    if (!isZip(s_.compression) || planes_ == 0 || planes_ != s_.channels) return RC_SUCCESS;
    return zip_[planes_ - 1].finish();
}

}  // namespace pxpsd

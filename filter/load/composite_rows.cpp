#include "load/composite_rows.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>

#include "psd/layout.h"
#include "psd/packbits.h"
#include "psd/positioning.h"

namespace pxpsd {

namespace {

using limits::kMostBlockRows;
using limits::kMostCompositePlanes;
using limits::kMostThreadedPlanes;
using limits::kRowCountChunk;

uint32_t loadCount(const uint8_t* p, int32_t width) { return width == 4 ? loadU32(p) : loadU16(p); }

// Room for any coding of a full row: at worst a one-byte literal before
// every byte, two bytes per unpacked byte (also for 1-bit rows, where two
// packed bytes may describe a single pixel).
uint64_t packedRowBytes(uint64_t rowBytes) { return std::max<uint64_t>(2 * rowBytes, 1); }

// Rows of a run of entries that a read cut short still got: those wholly
// inside the file when the file ends within the run (a short read keeps
// what it found); none for any other failure.
int32_t rowsBeforeFailure(int64_t start, const uint32_t* sizes, int64_t entrySize, int32_t rows, int64_t fileSize,
                          bool seekFailed) {
    if (seekFailed) return 0;
    int64_t end = start;
    for (int32_t r = 0; r < rows; ++r) {
        const int64_t size = sizes != nullptr ? sizes[r] : entrySize;
        if (size > 0 && end + size > fileSize) return r;
        end += size;
    }
    return 0;  // the whole run is in the file: the read failed for another reason
}

// Reads `bytes` at `position` into dst; the result, and the seek's failure.
int32_t readAt(FileReader& in, int64_t position, uint8_t* dst, uint64_t bytes, bool& seekFailed) {
    const int32_t seek = seekTo(in, position);
    seekFailed = seek != RC_SUCCESS;
    return seekFailed ? seek : in.read(dst, static_cast<int64_t>(bytes));
}

}  // namespace

bool isZip(uint16_t compression) { return compression == kCompressionZip || compression == kCompressionZipPrediction; }

RowSource::RowSource(int32_t f, const ImageData& data)
    : file(f),
      version(data.header.version),
      rows(data.header.rows),
      columns(data.header.columns),
      depth(data.header.depth),
      mode(data.header.mode),
      channels(data.header.channels),
      compression(data.compression),
      dataStart(data.dataStart),
      dataEnd(data.dataEnd) {}

int32_t CompositeRows::open(const RowSource& source, int32_t planes) {
    s_ = source;
    in_ = FileReader(source.file, source.version);
    planes_ = planes;
    if (planes < 0 || planes > kMostCompositePlanes) return RC_BAD_FORMAT;
    // A header that counts no planes (or fewer than none) has none to read.
    if (planes > std::max(source.channels, 0)) return RC_BAD_FORMAT;
    rowBytes_ = planeRowBytes(source.depth, source.columns);
    if (isZip(source.compression)) return openZip();
    if (!plane_.allocate(std::max<uint64_t>(rowBytes_, 1))) return RC_NO_MEMORY;
    return raw() ? RC_SUCCESS : openRuns();
}

int32_t CompositeRows::sumCounts(int64_t position, uint64_t& sum) {
    sum = 0;
    if (int32_t rc = seekTo(in_, position); rc != RC_SUCCESS) return rc;
    const int32_t width = widthsFor(s_.version).rowCount;
    uint8_t chunk[kRowCountChunk * 4];
    for (uint64_t left = s_.rows; left > 0;) {
        const uint32_t n = left < kRowCountChunk ? static_cast<uint32_t>(left) : kRowCountChunk;
        if (int32_t rc = in_.read(chunk, int64_t{n} * width); rc != RC_SUCCESS) return rc;
        for (uint32_t i = 0; i < n; ++i) sum += loadCount(chunk + width * i, width);
        left -= n;
    }
    return RC_SUCCESS;
}

// Every plane's count table comes first, then the packed rows plane after
// plane: each plane read gets a cursor into its table and one into its
// rows, so every row is found without holding the tables.
int32_t CompositeRows::openRuns() {
    packedBytes_ = packedRowBytes(rowBytes_);
    if (!packed_.allocate(packedBytes_)) return RC_NO_MEMORY;
    const int64_t table = int64_t{widthsFor(s_.version).rowCount} * s_.rows;
    int64_t tables = 0;
    if (__builtin_mul_overflow(table, int64_t{std::max(s_.channels, 0)}, &tables)) return RC_BAD_FORMAT;
    for (int32_t c = 0; c < planes_; ++c) {
        if (__builtin_add_overflow(s_.dataStart, c * table, &countCursor_[c])) return RC_BAD_FORMAT;
    }
    if (planes_ > 0 && __builtin_add_overflow(s_.dataStart, tables, &dataCursor_[0])) return RC_BAD_FORMAT;
    for (int32_t c = 1; c < planes_; ++c) {
        uint64_t sum = 0;
        if (int32_t rc = sumCounts(countCursor_[c - 1], sum); rc != RC_SUCCESS) return rc;
        if (sum > static_cast<uint64_t>(INT64_MAX) ||
            __builtin_add_overflow(dataCursor_[c - 1], static_cast<int64_t>(sum), &dataCursor_[c])) {
            return RC_BAD_FORMAT;
        }
    }
    return RC_SUCCESS;
}

int32_t CompositeRows::openZip() {
    const int32_t bits = s_.depth == 1 ? 8 : s_.depth;
    const bool prediction = s_.compression == kCompressionZipPrediction;
    // Prediction works on whole samples; a 1-bit row has none.
    if (prediction && s_.depth == 1) return RC_BAD_FORMAT;
    const uint64_t stored = static_cast<uint64_t>(std::max(s_.channels, planes_));
    const uint64_t rows = uint64_t{s_.rows} * stored;
    if (rows > UINT32_MAX) return RC_BAD_FORMAT;
    const int64_t bytes = s_.dataEnd - s_.dataStart;
    for (int32_t c = 0; c < planes_; ++c) {
        int32_t rc = zip_[c].open(s_.file, s_.dataStart, bytes, rowBytes_, static_cast<uint32_t>(rows), bits,
                                  prediction, s_.version);
        if (rc == RC_SUCCESS) rc = zip_[c].skipRows(static_cast<uint32_t>(c) * s_.rows);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// Position of row r of plane c in raw data, or -1 when it cannot be reached.
int64_t CompositeRows::rawRowPosition(int32_t c, uint32_t r) const {
    const uint64_t index = static_cast<uint64_t>(c) * s_.rows + r;
    uint64_t offset = 0;
    if (__builtin_mul_overflow(index, rowBytes_, &offset)) return -1;
    const uint64_t position = static_cast<uint64_t>(s_.dataStart) + offset;
    if (position < offset || position > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(position);
}

int32_t CompositeRows::readCount(int32_t c, uint32_t& count) {
    const int32_t width = widthsFor(s_.version).rowCount;
    int32_t rc = seekTo(in_, countCursor_[c]);
    if (rc != RC_SUCCESS) return rc;
    if (width == 4) {
        rc = in_.readU32(count);
    } else {
        uint16_t narrow = 0;
        rc = in_.readU16(narrow);
        count = narrow;
    }
    if (rc != RC_SUCCESS) return rc;
    countCursor_[c] += width;
    return RC_SUCCESS;
}

// The next packed row of plane c into packed_.
int32_t CompositeRows::readPacked(int32_t c, uint32_t& count) {
    if (int32_t rc = readCount(c, count); rc != RC_SUCCESS) return rc;
    // A row longer than any coding of a full row is not PackBits data.
    if (count > packedBytes_) return RC_BAD_FORMAT;
    int32_t rc = seekTo(in_, dataCursor_[c]);
    if (rc == RC_SUCCESS) rc = in_.read(packed_.get(), count);
    if (rc != RC_SUCCESS) return rc;
    dataCursor_[c] += count;
    return RC_SUCCESS;
}

// The unpacking is flattened into the row readers: called as a function of
// its own, the hot loop lands elsewhere in the code and rows of literals
// decode a few percent slower.
__attribute__((flatten)) int32_t CompositeRows::read(int32_t c, uint32_t r, uint8_t* dst, size_t step) {
    if (c < 0 || c >= planes_) return RC_BAD_PARAMETER;
    if (isZip(s_.compression)) {
        if (step == 1) return zip_[c].readRow(dst);
        const uint8_t* row = nullptr;
        if (int32_t rc = zip_[c].nextRow(row); rc != RC_SUCCESS) return rc;
        scatterRow(row, rowBytes_, dst, step);
        return RC_SUCCESS;
    }
    if (raw()) {
        // An empty plane row (no columns) has nothing to read; seeking for
        // it anyway would cost a kernel call per plane of up to 2^31 rows.
        if (rowBytes_ == 0) return RC_SUCCESS;
        uint8_t* into = step == 1 ? dst : plane_.get();
        int32_t rc = seekTo(in_, rawRowPosition(c, r));
        if (rc == RC_SUCCESS) rc = in_.read(into, static_cast<int64_t>(rowBytes_));
        if (rc == RC_SUCCESS && step != 1) scatterRow(into, rowBytes_, dst, step);
        return rc;
    }
    uint32_t count = 0;
    if (int32_t rc = readPacked(c, count); rc != RC_SUCCESS) return rc;
    // A row that ends before it is full holds no particular value there.
    return unpackRow(packed_.get(), count, dst, step, rowBytes_) < rowBytes_ ? RC_BAD_FORMAT : RC_SUCCESS;
}

int32_t CompositeRows::view(int32_t c, uint32_t r, const uint8_t*& row) {
    if (c < 0 || c >= planes_) return RC_BAD_PARAMETER;
    if (isZip(s_.compression)) return zip_[c].nextRow(row);
    row = plane_.get();
    return read(c, r, plane_.get(), 1);
}

int32_t CompositeRows::finish() {
    if (!isZip(s_.compression) || planes_ == 0 || planes_ != s_.channels) return RC_SUCCESS;
    return zip_[planes_ - 1].finish();
}

bool CompositeRows::takesBlocks(int32_t planes) const {
    return !isZip(s_.compression) && planes > 0 && planes <= std::min(planes_, kMostThreadedPlanes);
}

int32_t CompositeRows::prepareBlocks() {
    fileSize_ = KrnFileSize64(s_.file);
    return fileSize_ < 0 ? RC_READ_FAILED : RC_SUCCESS;
}

// Plane c's row byte counts for the block, in one read. A table cut short
// fails at the row the one-thread reader would fail at.
bool CompositeRows::findCounts(RowBlock& block, int32_t c) {
    const int32_t width = widthsFor(s_.version).rowCount;
    const int32_t rows = block.rowCount_;
    uint8_t chunk[kMostBlockRows * 4];
    bool more = true;
    block.countFailRow_[c] = rows;
    const int64_t bytes = int64_t{rows} * width;
    bool seekFailed = false;
    const int32_t rc = readAt(in_, countCursor_[c], chunk, static_cast<uint64_t>(bytes), seekFailed);
    if (rc != RC_SUCCESS) {
        block.countFailRow_[c] = rowsBeforeFailure(countCursor_[c], nullptr, width, rows, fileSize_, seekFailed);
        block.countFailCode_[c] = rc;
        more = false;
    }
    block.data_[c] = dataCursor_[c];
    for (int32_t r = 0; r < block.countFailRow_[c]; ++r) {
        const uint32_t count = loadCount(chunk + width * r, width);
        // Rows that no position in a file can follow end the block there.
        if (__builtin_add_overflow(dataCursor_[c], int64_t{count}, &dataCursor_[c])) {
            block.countFailRow_[c] = r;
            block.countFailCode_[c] = RC_BAD_FORMAT;
            more = false;
            break;
        }
        block.counts_[static_cast<size_t>(r) * block.planes_ + c] = count;
        // Past a row no buffer takes, nothing after it is read.
        if (count > packedBytes_) more = false;
    }
    countCursor_[c] += bytes;
    return more;
}

bool CompositeRows::findBlock(RowBlock& block, uint32_t firstRow, int32_t count) {
    block.firstRow_ = firstRow;
    block.rowCount_ = std::clamp(count, 0, kMostBlockRows);
    bool more = true;
    for (int32_t c = 0; c < block.planes_; ++c) {
        if (raw()) {
            // Plain rows have no table: each plane's rows follow one another.
            block.countFailRow_[c] = block.rowCount_;
            block.data_[c] = rawRowPosition(c, firstRow);
        } else if (!findCounts(block, c)) {
            more = false;
        }
    }
    return more;
}

bool RowBlock::allocate(const CompositeRows& source, int32_t mostRows, int32_t planes, bool views) {
    source_ = &source;
    planes_ = std::min(planes, kMostThreadedPlanes);
    const uint64_t rows = static_cast<uint64_t>(std::clamp(mostRows, 1, kMostBlockRows));
    // Packed rows are rarely much longer than plain ones; a block that
    // needs more grows its buffer.
    const uint64_t rowBytes = source.rowBytes();
    const uint64_t slack = source.raw() ? 0 : rowBytes / 8 + 16;
    capacity_ = std::max<uint64_t>(rows * static_cast<uint64_t>(planes_) * (rowBytes + slack), 1);
    if (!bytes_.allocate(capacity_)) return false;
    if (!counts_.allocate(rows * static_cast<uint64_t>(planes_) * sizeof(uint32_t))) return false;
    return !views || plane_.allocate(std::max<uint64_t>(rowBytes, 1));
}

int32_t RowBlock::fetch(FileReader& in) {
    const CompositeRows& s = *source_;
    const uint64_t rowBytes = s.rowBytes();
    uint64_t spans[kMostThreadedPlanes] = {};
    int32_t spanRows[kMostThreadedPlanes] = {};
    uint64_t total = 0;
    for (int32_t c = 0; c < planes_; ++c) {
        offset_[c] = 0;
        if (s.raw()) {
            spans[c] = rowBytes * static_cast<uint64_t>(rowCount_);
            spanRows[c] = rowCount_;
        } else {
            for (int32_t r = 0; r < countFailRow_[c]; ++r, ++spanRows[c]) {
                const uint32_t count = counts_[static_cast<size_t>(r) * planes_ + c];
                if (count > s.packedBytes_) break;
                spans[c] += count;
            }
        }
        total += spans[c];
    }
    if (total > capacity_) {
        if (!bytes_.allocate(total)) {
            capacity_ = 0;
            return RC_NO_MEMORY;
        }
        capacity_ = total;
    }
    uint64_t at = 0;
    for (int32_t c = 0; c < planes_; ++c) {
        base_[c] = bytes_.get() + at;
        at += spans[c];
        bool seekFailed = false;
        const int32_t rc = readAt(in, data_[c], base_[c], spans[c], seekFailed);
        readRows_[c] = rowCount_;
        if (rc == RC_SUCCESS) continue;
        readCode_[c] = rc;
        if (s.raw()) {
            readRows_[c] = rowsBeforeFailure(data_[c], nullptr, static_cast<int64_t>(rowBytes), rowCount_, s.fileSize_,
                                             seekFailed);
            continue;
        }
        uint32_t sizes[kMostBlockRows];
        for (int32_t r = 0; r < spanRows[c]; ++r) sizes[r] = counts_[static_cast<size_t>(r) * planes_ + c];
        readRows_[c] = rowsBeforeFailure(data_[c], sizes, 0, spanRows[c], s.fileSize_, seekFailed);
    }
    return RC_SUCCESS;
}

// Where row r of plane c is in the block's bytes, checked in the order the
// one-thread reader meets its failures: the count, its size, the bytes.
int32_t RowBlock::packedRow(int32_t c, int32_t r, const uint8_t*& src, uint32_t& count) {
    const CompositeRows& s = *source_;
    if (s.raw()) {
        if (r >= readRows_[c]) return readCode_[c];
        src = base_[c] + static_cast<uint64_t>(r) * s.rowBytes();
        return RC_SUCCESS;
    }
    if (r >= countFailRow_[c]) return countFailCode_[c];
    count = counts_[static_cast<size_t>(r) * planes_ + c];
    if (count > s.packedBytes_) return RC_BAD_FORMAT;
    if (r >= readRows_[c]) return readCode_[c];
    src = base_[c] + offset_[c];
    offset_[c] += count;
    return RC_SUCCESS;
}

__attribute__((flatten)) int32_t RowBlock::read(int32_t c, int32_t r, uint8_t* dst, size_t step) {
    const uint8_t* src = nullptr;
    uint32_t count = 0;
    if (int32_t rc = packedRow(c, r, src, count); rc != RC_SUCCESS) return rc;
    const uint64_t rowBytes = source_->rowBytes();
    if (source_->raw()) {
        scatterRow(src, rowBytes, dst, step);
        return RC_SUCCESS;
    }
    return unpackRow(src, count, dst, step, rowBytes) < rowBytes ? RC_BAD_FORMAT : RC_SUCCESS;
}

int32_t RowBlock::view(int32_t c, int32_t r, const uint8_t*& row) {
    if (source_->raw()) {
        uint32_t count = 0;
        return packedRow(c, r, row, count);
    }
    row = plane_.get();
    return read(c, r, plane_.get(), 1);
}

}  // namespace pxpsd

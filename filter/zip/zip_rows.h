// ZIP-coded image data: one zlib stream that inflates to exactly rows x
// row bytes, handed out a row at a time with the row predictor undone.
// Memory is one inflate state, its window, an input buffer and a block of
// rows (about 128 KiB), whatever the size of the data; nothing is ever
// inflated past the rows the caller named. Rows are inflated a block at a
// time because the inflater copies what each call produces into its window:
// calls of one row each would copy every byte once more.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/layout.h"

struct z_stream_s;

namespace pxpsd {

class ZipRows {
public:
    ZipRows() = default;
    ~ZipRows();
    ZipRows(const ZipRows&) = delete;
    ZipRows& operator=(const ZipRows&) = delete;

    // The stream's compressed bytes start at `position` in `file` and take
    // `compressedBytes`; it must inflate to `rows` rows of `rowBytes`.
    // `sampleBits` (8, 16 or 32) and `prediction` (compression 3) say how
    // rows are stored; `version` how far into the file it may read. The
    // reader seeks to its own input before each read, so several readers
    // may share one file.
    int32_t open(int32_t file, int64_t position, int64_t compressedBytes, uint64_t rowBytes, uint32_t rows,
                 int32_t sampleBits, bool prediction, uint16_t version);

    // The next row into `row` (rowBytes bytes): samples big-endian as
    // stored, 32-bit rows with their byte planes put back in sample order.
    // RC_BAD_FORMAT for a corrupt stream or one that ends before the row.
    int32_t readRow(uint8_t* row);
    // The same without a copy: `row` points into the reader's block and
    // stays valid until the next call.
    int32_t nextRow(const uint8_t*& row);
    // Inflates and drops `count` rows.
    int32_t skipRows(uint32_t count);
    // After the last row: the stream must end there and fill the data's
    // length exactly; more output or trailing bytes are RC_BAD_FORMAT.
    int32_t finish();

    uint32_t rowsRead() const { return rowsRead_; }

private:
    int32_t inflateInto(uint8_t* out, uint64_t count);
    int32_t inflateBlock();
    int32_t refill();
    void release();

    z_stream_s* stream_ = nullptr;
    KrnBlock<> input_;
    KrnBlock<> block_;    // inflated rows not yet handed out
    KrnBlock<> scratch_;  // 32-bit rows in sample order
    uint32_t blockRows_ = 1;
    uint32_t buffered_ = 0;  // rows of the block still to hand out
    uint32_t cursor_ = 0;    // the next of them
    uint32_t inflated_ = 0;  // rows inflated so far
    int32_t file_ = -1;
    uint16_t version_ = kVersion;
    int64_t nextInput_ = 0;
    int64_t inputLeft_ = 0;
    uint64_t rowBytes_ = 0;
    uint32_t rows_ = 0;
    uint32_t rowsRead_ = 0;
    int32_t sampleBits_ = 8;
    bool prediction_ = false;
    bool ended_ = false;
};

// Undoes the predictor of compression 3 on one stored row, in place for 8
// and 16 bits; 32-bit rows are rebuilt from `stored` into `row`. `width` is
// the row's samples; a row whose bytes are not width x sample bytes is
// RC_BAD_FORMAT.
int32_t undoPrediction(uint8_t* row, const uint8_t* stored, uint64_t width, int32_t sampleBits);

}  // namespace pxpsd

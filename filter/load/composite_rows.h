// The stored merged image as plane rows: the one reader of the composite's
// channel data, for fltLoad, for the extension's pixel load and for the
// threaded decoder behind both.
//
// Codings: raw, run-length (PackBits rows, their byte counts 2 bytes wide,
// 4 in version 2, every plane's table first, then the packed rows plane
// after plane) and ZIP (one zlib stream over all planes in order, with or
// without prediction). Rows come out unpacked, samples big-endian as
// stored, either placed at a stride in the caller's row or viewed in the
// source's own buffer.
//
// Memory is a packed row and a plane row, or one inflate state per plane
// read, never the image: a ZIP plane's reader starts at the stream's
// beginning and inflates and drops the planes before its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/guards.h"
#include "psd/limits.h"
#include "psd/sections.h"
#include "psd/stream.h"
#include "zip/zip_rows.h"

namespace pxpsd {

bool isZip(uint16_t compression);

// What the file says of its stored image. The version, the header's,
// decides the width of the run-length counts and how far a seek may go.
struct RowSource {
    RowSource(int32_t file, const ImageData& data);

    int32_t file;
    uint16_t version;
    uint32_t rows;
    uint32_t columns;
    int32_t depth;
    int16_t mode;
    int32_t channels;      // planes stored, extra ones included
    uint16_t compression;  // 0 raw, 2 and 3 ZIP, every other code run-length
    int64_t dataStart;     // right after the compression code
    int64_t dataEnd;       // ZIP: where the stream's bytes end
};

class CompositeRows;

// One block of rows fetched for a worker of the threaded decoder: the
// caller's thread finds it (its row byte counts, in order, from the
// source), a worker reads its bytes with a file handle of its own and takes
// its rows, every plane's rows in order. A row the one-thread reader could
// not have read fails with the result that reader would have given.
class RowBlock {
public:
    // Memory for blocks of up to `mostRows` rows of `planes` planes;
    // `views` when rows are viewed rather than placed.
    bool allocate(const CompositeRows& source, int32_t mostRows, int32_t planes, bool views);

    uint32_t firstRow() const { return firstRow_; }
    int32_t rowCount() const { return rowCount_; }

    // Row r (block-relative) of plane c, as CompositeRows::read and view.
    int32_t read(int32_t c, int32_t r, uint8_t* dst, size_t step);
    int32_t view(int32_t c, int32_t r, const uint8_t*& row);

    // Reads the block's bytes, each plane's in one read, up to the first
    // row that cannot be taken anyway.
    int32_t fetch(FileReader& in);

private:
    friend class CompositeRows;
    int32_t packedRow(int32_t c, int32_t r, const uint8_t*& src, uint32_t& count);

    const CompositeRows* source_ = nullptr;
    int32_t planes_ = 0;
    uint32_t firstRow_ = 0;
    int32_t rowCount_ = 0;
    KrnBlock<> bytes_;  // the block's stored rows, plane after plane
    uint64_t capacity_ = 0;
    KrnBlock<> plane_;                                // one row unpacked, for views
    KrnBlock<uint32_t> counts_;                       // row byte counts, row after row, plane after plane
    int64_t data_[limits::kMostThreadedPlanes] = {};  // where each plane's rows start
    // The first row whose count could not be read, with the reason;
    // rowCount_ when all were read.
    int32_t countFailRow_[limits::kMostThreadedPlanes] = {};
    int32_t countFailCode_[limits::kMostThreadedPlanes] = {};
    // Set by fetch: rows whose bytes arrived, why the rest did not, and
    // where each plane's next row is.
    uint8_t* base_[limits::kMostThreadedPlanes] = {};
    int32_t readRows_[limits::kMostThreadedPlanes] = {};
    int32_t readCode_[limits::kMostThreadedPlanes] = {};
    uint64_t offset_[limits::kMostThreadedPlanes] = {};
};

class CompositeRows {
public:
    CompositeRows() = default;
    CompositeRows(const CompositeRows&) = delete;
    CompositeRows& operator=(const CompositeRows&) = delete;

    // Prepares to read planes 0 .. planes - 1. RC_BAD_FORMAT when the source
    // cannot hold them (more planes than stored, a depth ZIP cannot code);
    // a run-length table the kernel cannot read is its read's result.
    int32_t open(const RowSource& source, int32_t planes);

    // Row r of plane c, byte j at dst[j * step]. Run-length and ZIP rows
    // must be asked for in order, every plane's rows 0, 1, 2 ...
    int32_t read(int32_t c, uint32_t r, uint8_t* dst, size_t step);
    // The same row in the source's buffer, valid until the next call.
    int32_t view(int32_t c, uint32_t r, const uint8_t*& row);

    // After the last row of every plane: a ZIP stream whose last plane was
    // read must end there, with no bytes after it.
    int32_t finish();

    // Whether blocks of planes 0 .. planes - 1 can be found for the
    // threaded decoder: raw or run-length rows of at most
    // limits::kMostThreadedPlanes planes, all of them followed.
    bool takesBlocks(int32_t planes) const;
    // Before the first block: the file's size, which tells a row cut short
    // by the file's end from any other failed read.
    int32_t prepareBlocks();
    // The next `count` rows of the block's planes into `block`, from
    // `firstRow`: the rows' byte counts, read on the caller's thread in order. False once no row after
    // this block can be read (a count unreadable or larger than any row).
    bool findBlock(RowBlock& block, uint32_t firstRow, int32_t count);

    const RowSource& source() const { return s_; }
    uint64_t rowBytes() const { return rowBytes_; }
    int32_t planes() const { return planes_; }
    bool raw() const { return s_.compression == kCompressionRaw; }
    bool runs() const { return !raw() && !isZip(s_.compression); }

private:
    friend class RowBlock;
    int32_t openRuns();
    int32_t openZip();
    int32_t sumCounts(int64_t position, uint64_t& sum);
    int32_t readCount(int32_t c, uint32_t& count);
    int32_t readPacked(int32_t c, uint32_t& count);
    int64_t rawRowPosition(int32_t c, uint32_t r) const;
    bool findCounts(RowBlock& block, int32_t c);

    RowSource s_{-1, ImageData{}};
    FileReader in_{s_.file, s_.version};  // made anew for each source that opens
    int32_t planes_ = 0;
    uint64_t rowBytes_ = 0;
    uint64_t packedBytes_ = 0;  // room for any coding of a full row
    int64_t fileSize_ = 0;
    KrnBlock<> packed_;
    KrnBlock<> plane_;
    int64_t countCursor_[limits::kMostCompositePlanes] = {};  // next row byte count, per plane
    int64_t dataCursor_[limits::kMostCompositePlanes] = {};   // next packed row, per plane
    ZipRows zip_[limits::kMostCompositePlanes];
};

}  // namespace pxpsd

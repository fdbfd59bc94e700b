// The stored merged image read as plain plane rows: raw, run-length (row
// byte counts of 2 bytes, 4 in version 2) or ZIP (one zlib stream over all
// planes in order, with or without prediction). Rows come out unpacked,
// samples big-endian as stored.
//
// Memory is a packed-row buffer, or one inflate state per plane read, never
// the image: a ZIP plane's reader starts at the stream's beginning and
// inflates and drops the planes before its own.
#pragma once

#include <cstdint>

#include "host/guards.h"
#include "psd/layout.h"
#include "zip/zip_rows.h"

namespace pxpsd {

struct PlaneSource {
    int32_t file = -1;
    uint32_t rows = 0;
    uint32_t columns = 0;
    int32_t depth = 0;
    int32_t channels = 0;       // planes stored, extra ones included
    uint16_t compression = 0;   // codes other than 0, 2 and 3 are read as run-length data
    int32_t rowCountBytes = 2;  // one run-length row byte count
    int64_t dataStart = 0;      // right after the compression code
    int64_t dataEnd = 0;        // ZIP: where the stream's bytes end
    uint16_t version = kVersion;  // how far into the file its readers may seek
};

class PlaneRows {
public:
    // The most planes one reader follows: the header's channel limit.
    static constexpr int32_t kMaxPlanes = 56;

    // Prepares to read planes 0 .. planes - 1. RC_BAD_FORMAT when the source
    // cannot hold them (more planes than stored, a depth ZIP cannot code).
    int32_t open(const PlaneSource& source, int32_t planes);

    // Row r of plane c into dst (rowBytes() bytes). Run-length and ZIP rows
    // must be asked for in order, every plane's rows 0, 1, 2 ...
    int32_t read(int32_t c, uint32_t r, uint8_t* dst);

    // After the last row of every plane: a ZIP stream whose last plane was
    // read must end there, with no bytes after it.
    int32_t finish();

    uint64_t rowBytes() const { return rowBytes_; }
    // Run-length data, before the first read: where each plane's row byte
    // counts and packed rows start.
    const int64_t* countCursors() const { return countCursor_; }
    const int64_t* dataCursors() const { return dataCursor_; }

private:
    int32_t openRuns();
    int32_t openZip();
    int32_t sumCounts(int64_t position, uint64_t& sum);
    int32_t readRaw(int32_t c, uint32_t r, uint8_t* dst);
    int32_t readPacked(int32_t c, uint8_t* dst);

    PlaneSource s_{};
    int32_t planes_ = 0;
    uint64_t rowBytes_ = 0;
    uint64_t packedBytes_ = 0;
    KrnBlock<> packed_;
    int64_t countCursor_[kMaxPlanes] = {};
    int64_t dataCursor_[kMaxPlanes] = {};
    ZipRows zip_[kMaxPlanes];
};

bool isZip(uint16_t compression);

}  // namespace pxpsd

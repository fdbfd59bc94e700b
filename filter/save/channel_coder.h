// Image data of the document writer: planes of big-endian samples, fetched a
// row at a time, coded raw, run-length or ZIP with prediction. The coders
// start at the writer's position (after the compression word) and leave it
// at the end of what they wrote; memory is a few rows and, for ZIP, one
// deflate state, whatever the size of the image.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/stream.h"

namespace pxpsd {

// Where the rows of a set of planes come from.
class PlaneFeed {
public:
    virtual ~PlaneFeed() = default;
    // Plane row y of plane `plane` into out (rowBytes() bytes, samples
    // big-endian). RC_SUCCESS or the failure that ends the save.
    virtual int32_t fetch(int32_t plane, uint32_t y, uint8_t* out) = 0;
};

struct PlaneShape {
    int32_t planes = 1;
    uint32_t rows = 0;
    uint32_t width = 0;       // samples in one plane row
    int32_t sampleBytes = 1;  // 1 or 2
    uint64_t rowBytes() const { return uint64_t{width} * static_cast<uint32_t>(sampleBytes); }
};

// Scratch the coders share: one plane row and room for its packed form.
class CoderBuffers {
public:
    // For plane rows of up to `rowBytes` bytes.
    int32_t allocate(uint64_t rowBytes);
    uint8_t* row() const { return row_.get(); }
    uint8_t* packed() const { return packed_.get(); }

private:
    KrnBlock<> row_;
    KrnBlock<> packed_;
};

// True when every packed row of `rowBytes` fits a size entry of
// `entryBytes` bytes.
bool packedRowsFit(uint64_t rowBytes, int32_t entryBytes);

// Every row of every plane as it is. `written` counts the bytes.
int32_t writeRawPlanes(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, CoderBuffers& buffers,
                       int64_t& written);

// One size table (entries of `entryBytes`) for the rows of all planes, plane
// after plane, then the packed rows in the same order. With more than one
// thread the rows are packed on workers (the source is still asked on the
// caller's thread, in order); the bytes written are the same.
int32_t writeRlePlanes(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, int32_t entryBytes,
                       CoderBuffers& buffers, int64_t& written, int32_t threads = 1);

// One zlib stream over the rows of all planes, each row delta-coded (8 bits:
// bytes, 16 bits: big-endian samples) before it is deflated.
int32_t writeZipPlanes(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, CoderBuffers& buffers,
                       int64_t& written);

// The deflate level of ZIP data: the measured balance of size and time.
inline constexpr int32_t kZipLevel = 4;

// The predictor of compression 3 on one row of `width` samples, in place.
void applyPrediction(uint8_t* row, uint32_t width, int32_t sampleBytes);

}  // namespace pxpsd

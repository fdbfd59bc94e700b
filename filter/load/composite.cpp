#include "load/composite.h"

#include <px/results.h>

#include <algorithm>
#include <cstring>

#include "load/deliver.h"
#include "load/float_samples.h"
#include "load/parallel.h"
#include "load/plane_rows.h"
#include "psd/layout.h"
#include "psd/packbits.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

// The channel clamp never lets more than five planes be read.
constexpr int32_t kMaxPlanes = 5;
// Row byte counts read per call while the run-length data starts are summed.
constexpr uint32_t kCountChunk = 2048;

bool isFloat(const CompositeSource& s) { return s.depth == 32; }

Placement choosePlacement(const CompositeSource& s) {
    if (isFloat(s)) {
        if (needsConverter(s.mode)) return Placement::kReduceFloat;
        return s.wideTarget ? Placement::kFloat16 : Placement::kFloat8;
    }
    if (needsConverter(s.mode) && s.depth == 16) return Placement::kReduce16;
    if ((s.raw || s.depth == 16) && s.stride == 2) return Placement::kCopyPlane0;
    if (s.depth == 16) return Placement::kSplit16;
    return Placement::kInterleave;
}

// One past the last output byte that placing `planes` plane rows writes.
uint64_t placedBytes(Placement placement, uint64_t planeRow, uint64_t planes, uint64_t stride) {
    if (planes == 0 || planeRow == 0) return 0;
    const uint64_t samples = planeRow / 2;
    const uint64_t floats = planeRow / 4;
    switch (placement) {
        case Placement::kFloat8:
        case Placement::kReduceFloat:
            return floats == 0 ? 0 : (planes - 1) + (floats - 1) * stride + 1;
        case Placement::kFloat16:
            return floats == 0 ? 0 : 2 * (planes - 1) + (floats - 1) * stride + 2;
        case Placement::kCopyPlane0:
            return planeRow;
        case Placement::kReduce16:
            return samples == 0 ? 0 : (planes - 1) + (samples - 1) * stride + 1;
        case Placement::kSplit16:
        case Placement::kWords16:
            return samples == 0 ? 0 : 2 * (planes - 1) + (samples - 1) * stride + 2;
        case Placement::kInterleave:
            break;
    }
    return (planes - 1) + (planeRow - 1) * stride + 1;
}

// The row that conversion works on; for every other file the host's row.
int64_t outputRowSize(const CompositeSource& s, const BitmapHandle& target) {
    if (needsConverter(s.mode) && (s.depth == 16 || isFloat(s))) return int64_t{target.width} * s.usedChannels;
    if (s.mode == kModeCmyk) {
        // A negative depth and a negative channel count would multiply to
        // a row of up to 2^30 bytes a pixel that no plane fills.
        if (s.depth < 0 || s.usedChannels < 0) return -1;
        int64_t bits = int64_t{target.width} * s.depth * s.usedChannels;
        return bits < 0 ? -1 : (bits + 7) / 8;
    }
    return target.bytesPerLine;
}

// The colour library reads whole pixels at the source stride (packed when
// the stride is below the model's samples) and writes at least three bytes
// a pixel; both must stay inside the converted row.
bool conversionFits(const CompositeSource& s, const RowPlan& plan, uint64_t width) {
    const uint64_t samples = s.mode == kModeCmyk ? 4 : 3;
    const uint64_t readStride = std::max<uint64_t>(static_cast<uint64_t>(s.stride), samples);
    const uint64_t writeStride = std::max<uint64_t>(static_cast<uint64_t>(plan.targetStride), 3);
    return width * readStride <= plan.outputRowSize && width * writeStride <= plan.outputRowSize;
}

// Room for any coding of a full row: at worst a one-byte literal before
// every byte, two bytes per unpacked byte (also for 1-bit rows, where two
// packed bytes may describe a single pixel).
uint64_t packedRowBytes(uint64_t planeRow) { return std::max<uint64_t>(2 * planeRow, 1); }

bool needsPlaneBuffer(const CompositeSource& s, Placement placement) {
    if (isFloat(s) || isZip(s.compression)) return true;
    if (!s.raw) return s.depth == 16 && placement != Placement::kCopyPlane0;
    const bool direct = placement == Placement::kCopyPlane0 ||
                        (placement == Placement::kInterleave && s.stride == 1);
    return !direct;
}

inline uint8_t reduceSample(uint8_t high, uint8_t low) {
    // s * 255 / 65535, rounded down, is s / 257 exactly.
    return static_cast<uint8_t>(((unsigned{high} << 8) | low) / 257u);
}

// Sample k's two bytes of src to dst[k * stride] and the byte after it,
// each pair moved whole; the usual strides (grey and alpha, RGB, RGB and
// alpha) as constants the compiler can unroll.
template <size_t Stride>
void scatterPairsAt(uint8_t* dst, const uint8_t* src, size_t samples, size_t stride) {
    const size_t step = Stride != 0 ? Stride : stride;
    for (size_t k = 0; k < samples; ++k) std::memcpy(dst + k * step, src + 2 * k, 2);
}

// The same with each pair turned into a native word.
template <size_t Stride>
void scatterWordsAt(uint8_t* dst, const uint8_t* src, size_t samples, size_t stride) {
    const size_t step = Stride != 0 ? Stride : stride;
    for (size_t k = 0; k < samples; ++k) {
        const uint16_t v = loadU16(src + 2 * k);
        std::memcpy(dst + k * step, &v, 2);
    }
}

void scatterWords(uint8_t* dst, const uint8_t* src, size_t samples, size_t stride) {
    switch (stride) {
        case 4: return scatterWordsAt<4>(dst, src, samples, stride);
        case 6: return scatterWordsAt<6>(dst, src, samples, stride);
        case 8: return scatterWordsAt<8>(dst, src, samples, stride);
        default: return scatterWordsAt<0>(dst, src, samples, stride);
    }
}

void scatterPairs(uint8_t* dst, const uint8_t* src, size_t samples, size_t stride) {
    switch (stride) {
        case 4: return scatterPairsAt<4>(dst, src, samples, stride);
        case 6: return scatterPairsAt<6>(dst, src, samples, stride);
        case 8: return scatterPairsAt<8>(dst, src, samples, stride);
        default: return scatterPairsAt<0>(dst, src, samples, stride);
    }
}

// Floats of plane row src to dst[k * stride]: display bytes (colour planes)
// or scaled bytes (alpha, and every plane of a mode the converter takes).
void placeFloats8(uint8_t* dst, const uint8_t* src, size_t samples, size_t stride, bool curve) {
    for (size_t k = 0; k < samples; ++k) {
        const float v = loadF32(src + 4 * k);
        dst[k * stride] = curve ? displayByte(v) : linearByte(v);
    }
}

// The same at 16 bits, both bytes in file order like a 16-bit document's.
void placeFloats16(uint8_t* dst, const uint8_t* src, size_t samples, size_t stride, bool curve) {
    for (size_t k = 0; k < samples; ++k) {
        const float v = loadF32(src + 4 * k);
        storeU16(dst + k * stride, curve ? displayWord(v) : linearWord(v));
    }
}

// Position of row r of plane c in raw data, or -1 when it cannot be reached.
int64_t rawRowPosition(const CompositeSource& s, uint64_t planeRow, int32_t c, uint32_t r) {
    uint64_t index = static_cast<uint64_t>(c) * s.rows + r;
    uint64_t offset = 0;
    if (__builtin_mul_overflow(index, planeRow, &offset)) return -1;
    uint64_t position = static_cast<uint64_t>(s.dataStart) + offset;
    if (position < offset || position > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(position);
}

}  // namespace

void placePlaneRowAt(const CompositeSource& s, const RowPlan& plan, int32_t c, const uint8_t* src, uint8_t* out) {
    const size_t stride = static_cast<size_t>(s.stride);
    const size_t planeRow = plan.planeRowBytes;
    switch (plan.placement) {
        case Placement::kReduce16: {
            uint8_t* dst = out + c;
            for (size_t k = 0; k < planeRow / 2; ++k) {
                dst[k * stride] = reduceSample(src[2 * k], src[2 * k + 1]);
            }
            return;
        }
        case Placement::kCopyPlane0:
            std::memcpy(out, src, planeRow);
            return;
        case Placement::kSplit16:
            scatterPairs(out + 2 * c, src, planeRow / 2, stride);
            return;
        case Placement::kWords16:
            scatterWords(out + 2 * c, src, planeRow / 2, stride);
            return;
        case Placement::kInterleave:
            scatterRow(src, planeRow, out + c, stride);
            return;
        case Placement::kFloat8:
        case Placement::kReduceFloat:
            placeFloats8(out + c, src, planeRow / 4, stride,
                         plan.placement == Placement::kFloat8 && c < s.colorChannels);
            return;
        case Placement::kFloat16:
            placeFloats16(out + 2 * c, src, planeRow / 4, stride, c < s.colorChannels);
            return;
    }
}

namespace {

class CompositeDecoder {
public:
    CompositeDecoder(const LoadRequest& request, const CompositeSource& source,
                     const RowPlan& plan, const Converter* converter, CompositeBuffers& buffers)
        : request_(request), s_(source), plan_(plan), converter_(converter), buffers_(buffers),
          in_(source.file, source.version) {}

    int32_t run();

private:
    int32_t allocate();
    int32_t locateRuns();
    int32_t sumCounts(int64_t position, uint64_t& sum);
    int32_t readPlaneRow(int32_t c, uint32_t r);
    int32_t readRawRow(int32_t c, uint32_t r);
    int32_t readPackedRow(int32_t c);
    int32_t readZipRow(int32_t c);
    void placePlaneRow(int32_t c, const uint8_t* src);
    ConvertTarget convertTarget() const;

    const LoadRequest& request_;
    const CompositeSource& s_;
    const RowPlan& plan_;
    const Converter* converter_;
    CompositeBuffers& buffers_;
    FileReader in_;
    int64_t countCursor_[kMaxPlanes] = {};  // next row byte count, per plane
    int64_t dataCursor_[kMaxPlanes] = {};   // next packed row, per plane
    PlaneRows zip_;                          // ZIP data only
};

int32_t CompositeDecoder::allocate() {
    if (!buffers_.output.allocate(plan_.outputBytes)) return RC_NO_MEMORY;
    // Bytes that no plane fills (padding, a fourth byte with three planes)
    // read as 0 rather than as whatever the allocator left there.
    std::memset(buffers_.output.get(), 0, plan_.outputBytes);
    const bool runs = !s_.raw && !isZip(s_.compression);
    if (runs && !buffers_.packed.allocate(plan_.packedBytes)) return RC_NO_MEMORY;
    if (plan_.planeBuffer && !buffers_.plane.allocate(std::max<uint64_t>(plan_.planeRowBytes, 1))) {
        return RC_NO_MEMORY;
    }
    if (plan_.convert) {
        // One scratch row for the whole load instead of one per row.
        uint64_t bytes = std::max<uint64_t>(plan_.outputRowSize, 1);
        if (!buffers_.scratch.allocate(bytes)) return RC_NO_MEMORY;
        std::memset(buffers_.scratch.get(), 0, bytes);
    }
    return RC_SUCCESS;
}

int32_t CompositeDecoder::sumCounts(int64_t position, uint64_t& sum) {
    sum = 0;
    int32_t rc = seekTo(in_, position);
    if (rc != RC_SUCCESS) return rc;
    const int32_t width = s_.rowCountBytes;
    uint8_t chunk[kCountChunk * 4];
    for (uint64_t left = s_.rows; left > 0;) {
        uint32_t n = left < kCountChunk ? static_cast<uint32_t>(left) : kCountChunk;
        rc = in_.read(chunk, int64_t{n} * width);
        if (rc != RC_SUCCESS) return rc;
        for (uint32_t i = 0; i < n; ++i) {
            sum += width == 4 ? loadU32(chunk + 4 * i) : loadU16(chunk + kRowSizeEntryBytes * i);
        }
        left -= n;
    }
    return RC_SUCCESS;
}

// The size tables of all channels of the file come first, then the packed
// rows channel after channel: each used plane gets a cursor into its table
// and one into its rows, so every row is found without holding the tables.
int32_t CompositeDecoder::locateRuns() {
    const int32_t used = std::min(s_.usedChannels, kMaxPlanes);
    const int64_t table = int64_t{s_.rowCountBytes} * s_.rows;
    for (int32_t c = 0; c < used; ++c) countCursor_[c] = s_.dataStart + c * table;
    if (used > 0) dataCursor_[0] = s_.dataStart + table * s_.channels;
    for (int32_t c = 1; c < used; ++c) {
        uint64_t sum = 0;
        int32_t rc = sumCounts(countCursor_[c - 1], sum);
        if (rc != RC_SUCCESS) return rc;
        dataCursor_[c] = dataCursor_[c - 1] + static_cast<int64_t>(sum);
    }
    return RC_SUCCESS;
}

void CompositeDecoder::placePlaneRow(int32_t c, const uint8_t* src) {
    placePlaneRowAt(s_, plan_, c, src, buffers_.output.get());
}

int32_t CompositeDecoder::readRawRow(int32_t c, uint32_t r) {
    // An empty plane row (no columns) has nothing to read; seeking for it
    // anyway would cost a kernel call per plane of each of up to 2^31 rows.
    if (plan_.planeRowBytes == 0) return RC_SUCCESS;
    int32_t rc = seekTo(in_, rawRowPosition(s_, plan_.planeRowBytes, c, r));
    if (rc != RC_SUCCESS) return rc;
    const int64_t planeRow = static_cast<int64_t>(plan_.planeRowBytes);
    if (!plan_.planeBuffer) return in_.read(buffers_.output.get(), planeRow);
    rc = in_.read(buffers_.plane.get(), planeRow);
    if (rc == RC_SUCCESS) placePlaneRow(c, buffers_.plane.get());
    return rc;
}

int32_t CompositeDecoder::readPackedRow(int32_t c) {
    int32_t rc = seekTo(in_, countCursor_[c]);
    uint32_t count = 0;
    if (s_.rowCountBytes == 4) {
        if (rc == RC_SUCCESS) rc = in_.readU32(count);
    } else {
        uint16_t count16 = 0;
        if (rc == RC_SUCCESS) rc = in_.readU16(count16);
        count = count16;
    }
    if (rc != RC_SUCCESS) return rc;
    countCursor_[c] += s_.rowCountBytes;
    // A row longer than any coding of a full row is not PackBits data.
    if (count > plan_.packedBytes) return RC_BAD_FORMAT;
    rc = seekTo(in_, dataCursor_[c]);
    if (rc == RC_SUCCESS) rc = in_.read(buffers_.packed.get(), count);
    if (rc != RC_SUCCESS) return rc;
    dataCursor_[c] += count;

    // Up to 8 bits a sample the row unpacks straight into place; 16-bit
    // samples go through the plane-row buffer unless they are copied whole.
    uint8_t* dst = buffers_.output.get() + c;
    size_t step = static_cast<size_t>(s_.stride);
    if (plan_.placement == Placement::kCopyPlane0) {
        dst = buffers_.output.get();
        step = 1;
    } else if (plan_.planeBuffer) {
        dst = buffers_.plane.get();
        step = 1;
    }
    size_t produced = unpackRow(buffers_.packed.get(), count, dst, step, plan_.planeRowBytes);
    if (produced < plan_.planeRowBytes) return RC_BAD_FORMAT;  // ends before the row is full
    if (plan_.planeBuffer) placePlaneRow(c, buffers_.plane.get());
    return RC_SUCCESS;
}

int32_t CompositeDecoder::readZipRow(int32_t c) {
    int32_t rc = zip_.read(c, 0, buffers_.plane.get());
    if (rc == RC_SUCCESS) placePlaneRow(c, buffers_.plane.get());
    return rc;
}

int32_t CompositeDecoder::readPlaneRow(int32_t c, uint32_t r) {
    if (isZip(s_.compression)) return readZipRow(c);
    return s_.raw ? readRawRow(c, r) : readPackedRow(c);
}

PlaneSource planeSource(const CompositeSource& s, int32_t planes) {
    PlaneSource p;
    p.file = s.file;
    p.rows = s.rows;
    p.columns = s.columns;
    p.depth = s.depth;
    p.channels = std::max<int32_t>(s.channels, planes);
    p.compression = s.compression;
    p.rowCountBytes = s.rowCountBytes;
    p.dataStart = s.dataStart;
    p.dataEnd = s.dataEnd;
    p.version = s.version;
    return p;
}

ConvertTarget CompositeDecoder::convertTarget() const {
    ConvertTarget t;
    t.row = buffers_.output.get();
    t.scratch = buffers_.scratch.get();
    t.rowSize = plan_.outputRowSize;
    t.pixels = request_.bitmap->width;
    t.sourceStride = s_.stride;
    t.targetStride = plan_.targetStride;
    return t;
}

int32_t CompositeDecoder::run() {
    int32_t rc = allocate();
    if (rc == RC_SUCCESS && isZip(s_.compression)) {
        rc = zip_.open(planeSource(s_, plan_.planes), plan_.planes);
    } else if (rc == RC_SUCCESS && !s_.raw) {
        rc = locateRuns();
    }
    if (rc != RC_SUCCESS) return rc;
    if (runsInParallel(request_, s_, plan_)) {
        bool handled = false;
        rc = loadCompositeInParallel(request_, s_, plan_, converter_, {countCursor_, dataCursor_}, handled);
        if (handled) return rc;
    }
    const int32_t height = request_.bitmap->height;
    const ConvertTarget target = convertTarget();
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < plan_.planes; ++c) {
            rc = readPlaneRow(c, static_cast<uint32_t>(r));
            if (rc != RC_SUCCESS) return rc;
        }
        if (plan_.convert) {
            rc = convertRow(*converter_, s_.mode, target);
            if (rc != RC_SUCCESS) return rc;
        }
        rc = deliverRow(request_, buffers_.output.get(), r, height);
        if (rc != RC_SUCCESS) return rc;
    }
    return isZip(s_.compression) ? zip_.finish() : RC_SUCCESS;
}

}  // namespace

int32_t planComposite(const CompositeSource& source, const BitmapHandle& target, RowPlan& plan) {
    plan = RowPlan{};
    if (target.width < 0 || target.bytesPerLine < 0 || source.stride <= 0) {
        return RC_BAD_BITS_PER_PIXEL;
    }
    plan.placement = choosePlacement(source);
    plan.planeRowBytes = planeRowBytes(source.depth, source.columns);
    int32_t planes = std::clamp(source.usedChannels, 0, std::min(source.stride, kMaxPlanes));
    if (plan.placement == Placement::kCopyPlane0) planes = std::min(planes, 1);
    plan.planes = planes;
    plan.placedBytes = placedBytes(plan.placement, plan.planeRowBytes, static_cast<uint64_t>(planes),
                                   static_cast<uint64_t>(source.stride));

    const int64_t rowSize = outputRowSize(source, target);
    if (rowSize < 0) return RC_BAD_BITS_PER_PIXEL;
    plan.outputRowSize = static_cast<uint64_t>(rowSize);
    // Placement assumes a pixel takes `stride` bytes of a row `width` pixels
    // wide; a form narrower than that cannot hold the file's samples.
    const uint64_t width = static_cast<uint64_t>(target.width);
    const uint64_t formBytes = width * static_cast<uint64_t>(source.stride);
    if (plan.placedBytes > std::min(plan.outputRowSize, formBytes)) return RC_BAD_BITS_PER_PIXEL;

    plan.convert = needsConverter(source.mode);
    plan.targetStride = (target.bitsPerPixel + 7) / 8;
    if (plan.convert && !conversionFits(source, plan, width)) return RC_BAD_BITS_PER_PIXEL;

    plan.outputBytes = std::max<uint64_t>(
        {plan.outputRowSize, static_cast<uint64_t>(target.bytesPerLine), 1});
    if (!source.raw) plan.packedBytes = packedRowBytes(plan.planeRowBytes);
    plan.planeBuffer = needsPlaneBuffer(source, plan.placement);
    return RC_SUCCESS;
}

int32_t loadComposite(const LoadRequest& request, const CompositeSource& source,
                      const RowPlan& plan, const Converter* converter, CompositeBuffers& buffers) {
    CompositeDecoder decoder(request, source, plan, converter, buffers);
    return decoder.run();
}

}  // namespace pxpsd

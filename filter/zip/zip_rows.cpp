/*
 * Inflates a zlib stream held in a byte range of a file and hands its rows out in order, undoing
 * the delta prediction where asked. Opening sets the range, the row shape and the zlib state;
 * after that rows are pulled one at a time from a block of several inflated together, and
 * compressed input is read in chunks as zlib runs out. Row requests, skips and the closing check
 * share one stream and one set of counters, so they move forward only, and going back means
 * opening again. The closing check belongs after the last row, since it treats further output as
 * an error.
 */
#include "zip/zip_rows.h"

#include <px/kernel.h>
#include <px/results.h>

#include <zlib.h>

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "psd/limits.h"
#include "psd/positioning.h"
#include "psd/stream.h"
#include "zip/zlib_memory.h"

namespace pxpsd {

namespace {

using limits::kZipBlockBytes;
using limits::kZipInputChunk;

// A big-endian 16-bit word as read from memory to its value, and back.
inline uint16_t fromBigEndian16(uint16_t word) {
    // Swapping is its own inverse, so the same function serves for loading and for storing.
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(word);
    return word;
}

// The row's running sums from sample `x` on, one at a time; `previous` is
// the value before it (0 at the row's start: the first sample is stored as
// it is).
void sumBytes(uint8_t* row, uint64_t x, uint64_t width, uint8_t previous) {
    // The cast keeps the sum modulo 256, as the deltas need: a previous value of 250 and a stored
    // 10 give 4.
    for (; x < width; ++x) row[x] = previous = static_cast<uint8_t>(previous + row[x]);
}

// Sums whole 16-bit values, so a carry crosses from the low byte to the high one: stored 00 FF, 00
// 02 becomes 00 FF, 01 01. The memcpy calls let the row start at an odd address.
void sumWords(uint8_t* row, uint64_t x, uint64_t width, uint16_t previous) {
    for (; x < width; ++x) {
        uint16_t word = 0;
        std::memcpy(&word, row + 2 * x, 2);
        previous = static_cast<uint16_t>(previous + fromBigEndian16(word));
        word = fromBigEndian16(previous);
        std::memcpy(row + 2 * x, &word, 2);
    }
}

#if defined(__SSE2__)
// A running sum of 16 bytes or 8 words is three or four shifted additions
// of the whole register, plus the total carried from the last register, so
// the chain of one addition per sample becomes one per register.
__m128i lastByteEverywhere(__m128i v) {
    // Doubling the upper eight bytes puts byte 15 in both halves of the top word; that word is
    // then spread over the upper half, and the upper half over the whole register.
    const __m128i pairs = _mm_unpackhi_epi8(v, v);
    const __m128i high = _mm_shufflehi_epi16(pairs, 0xFF);
    return _mm_unpackhi_epi64(high, high);
}

__m128i lastWordEverywhere(__m128i v) {
    const __m128i high = _mm_shufflehi_epi16(v, 0xFF);
    return _mm_unpackhi_epi64(high, high);
}

__m128i swapWordBytes(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

void undoBytes(uint8_t* row, uint64_t width) {
    __m128i carry = _mm_setzero_si128();
    uint64_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        // Each shift doubles the span summed: 2, 4, 8, then 16 bytes. Sixteen stored ones become
        // 1, 2, 3 up to 16.
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        // The carry goes in after the shifts; added earlier, it would itself be summed along the
        // register.
        v = _mm_add_epi8(v, carry);
        carry = lastByteEverywhere(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
    }
    // The last 0 to 15 bytes go one at a time. Every lane of the carry holds the same total, so
    // the lowest one will do.
    sumBytes(row, x, width, static_cast<uint8_t>(_mm_cvtsi128_si32(carry)));
}

void undoWords(uint8_t* row, uint64_t width) {
    __m128i carry = _mm_setzero_si128();
    uint64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        // The additions need native word order, so bytes are swapped on loading and swapped back
        // on storing.
        __m128i v = swapWordBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x)));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi16(v, carry);
        carry = lastWordEverywhere(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), swapWordBytes(v));
    }
    sumWords(row, x, width, static_cast<uint16_t>(_mm_cvtsi128_si32(carry)));
}
#else
void undoBytes(uint8_t* row, uint64_t width) { sumBytes(row, 0, width, 0); }
void undoWords(uint8_t* row, uint64_t width) { sumWords(row, 0, width, 0); }
#endif

}  // namespace

// For 8 and 16 bits the row is changed in place and `stored` is not read, so the caller must
// already have the stored bytes in `row`. For 32 bits the two must be separate buffers, and
// `stored` is overwritten with its running sums.
int32_t undoPrediction(uint8_t* row, const uint8_t* stored, uint64_t width, int32_t sampleBits) {
    switch (sampleBits) {
        case 8: undoBytes(row, width); return RC_SUCCESS;
        case 16: undoWords(row, width); return RC_SUCCESS;
        case 32: {
            // One byte delta over the whole row of four byte planes, then
            // plane k holds byte k (most significant first) of every sample.
            const uint64_t bytes = width * 4;
            uint8_t* t = const_cast<uint8_t*>(stored);
            for (uint64_t i = 1; i < bytes; ++i) t[i] = static_cast<uint8_t>(t[i] + t[i - 1]);
            for (uint64_t x = 0; x < width; ++x) {
                // With a width of 2, summed bytes A0 B0 A1 B1 A2 B2 A3 B3 become A0 A1 A2 A3 B0 B1
                // B2 B3.
                row[4 * x] = t[x];
                row[4 * x + 1] = t[width + x];
                row[4 * x + 2] = t[2 * width + x];
                row[4 * x + 3] = t[3 * width + x];
            }
            return RC_SUCCESS;
        }
        default: return RC_BAD_FORMAT;
    }
}

ZipRows::~ZipRows() { release(); }

void ZipRows::release() {
    if (stream_ != nullptr) {
        // inflateEnd gives back zlib's own memory through the stream's zfree, so it must come
        // before the stream itself is freed.
        inflateEnd(stream_);
        KrnFree(stream_);
        stream_ = nullptr;
    }
    input_.reset();
    block_.reset();
    scratch_.reset();
}

int32_t ZipRows::open(int32_t file, int64_t position, int64_t compressedBytes, uint64_t rowBytes, uint32_t rows,
                      int32_t sampleBits, bool prediction, uint16_t version) {
    release();
    if (compressedBytes < 0 || position < 0) return RC_BAD_FORMAT;
    if (sampleBits != 8 && sampleBits != 16 && sampleBits != 32) return RC_BAD_FORMAT;
    const uint32_t sampleBytes = static_cast<uint32_t>(sampleBits / 8);
    // Whole samples only, so that the width nextRow divides out is exact.
    if (rowBytes % sampleBytes != 0) return RC_BAD_FORMAT;
    file_ = file;
    version_ = version;
    nextInput_ = position;
    inputLeft_ = compressedBytes;
    rowBytes_ = rowBytes;
    rows_ = rows;
    rowsRead_ = 0;
    buffered_ = cursor_ = inflated_ = 0;
    sampleBits_ = sampleBits;
    prediction_ = prediction;
    ended_ = false;

    if (!input_.allocate(kZipInputChunk)) return RC_NO_MEMORY;
    const uint64_t fit = rowBytes == 0 ? rows : kZipBlockBytes / rowBytes;
    // At least one row, even if it is larger than the block size, and no more than the image has.
    // A block size of 100 would hold 3 rows of 30 bytes.
    blockRows_ = static_cast<uint32_t>(fit < 1 ? 1 : fit > rows ? (rows == 0 ? 1 : rows) : fit);
    if (!block_.allocate(rowBytes == 0 ? 1 : rowBytes * blockRows_)) return RC_NO_MEMORY;
    // Only 32-bit samples are rearranged into a second buffer.
    if (!scratch_.allocate(rowBytes == 0 || sampleBits != 32 ? 1 : rowBytes)) return RC_NO_MEMORY;
    void* storage = KrnAlloc(sizeof(z_stream));
    if (storage == nullptr) return RC_NO_MEMORY;
    // Zeroing also leaves avail_in at 0, which makes the first inflate call for a refill.
    std::memset(storage, 0, sizeof(z_stream));
    z_stream* z = static_cast<z_stream*>(storage);
    z->zalloc = zlibKernelAlloc;
    z->zfree = zlibKernelFree;
    if (inflateInit(z) != Z_OK) {
        KrnFree(storage);
        return RC_NO_MEMORY;
    }
    // Set only after inflateInit succeeds, so release ends only initialised streams, and a null
    // stream_ marks a reader that is not open.
    stream_ = z;
    return RC_SUCCESS;
}

int32_t ZipRows::refill() {
    if (inputLeft_ == 0) return RC_BAD_FORMAT;  // the data end inside the stream
    const uint32_t chunk = inputLeft_ < kZipInputChunk ? static_cast<uint32_t>(inputLeft_) : kZipInputChunk;
    FileReader in(file_, version_);
    // Seeks on each refill, so the file position may have moved since the last one.
    if (int32_t rc = seekTo(in, nextInput_); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.read(input_.get(), chunk); rc != RC_SUCCESS) return rc;
    nextInput_ += chunk;
    inputLeft_ -= chunk;
    stream_->next_in = input_.get();
    stream_->avail_in = chunk;
    return RC_SUCCESS;
}

int32_t ZipRows::inflateInto(uint8_t* out, uint64_t count) {
    while (count > 0) {
        if (ended_) return RC_BAD_FORMAT;  // the stream ended before the rows did
        if (stream_->avail_in == 0) {
            if (int32_t rc = refill(); rc != RC_SUCCESS) return rc;
        }
        // zlib counts output in a uInt, so a larger request is met in several passes.
        const uInt room = count < UINT32_MAX ? static_cast<uInt>(count) : UINT32_MAX;
        stream_->next_out = out;
        stream_->avail_out = room;
        const int z = inflate(stream_, Z_NO_FLUSH);
        const uInt produced = room - stream_->avail_out;
        out += produced;
        count -= produced;
        if (z == Z_STREAM_END) {
            ended_ = true;
        } else if (z != Z_OK && z != Z_BUF_ERROR) {
            return z == Z_MEM_ERROR ? RC_NO_MEMORY : RC_BAD_FORMAT;
        }
    }
    return RC_SUCCESS;
}

int32_t ZipRows::inflateBlock() {
    const uint32_t left = rows_ - inflated_;
    // Ten rows in blocks of four come as 4, 4 and 2.
    const uint32_t count = left < blockRows_ ? left : blockRows_;
    if (int32_t rc = inflateInto(block_.get(), rowBytes_ * count); rc != RC_SUCCESS) return rc;
    inflated_ += count;
    buffered_ = count;
    cursor_ = 0;
    return RC_SUCCESS;
}

// The row points into this object's buffers and holds good only until the next call, which may
// overwrite it.
int32_t ZipRows::nextRow(const uint8_t*& row) {
    if (stream_ == nullptr || rowsRead_ >= rows_) return RC_BAD_PARAMETER;
    if (buffered_ == 0) {
        if (int32_t rc = inflateBlock(); rc != RC_SUCCESS) return rc;
    }
    uint8_t* stored = block_.get() + rowBytes_ * cursor_;
    ++cursor_;
    --buffered_;
    ++rowsRead_;
    row = stored;
    if (!prediction_) return RC_SUCCESS;
    const uint64_t width = rowBytes_ / (sampleBits_ / 8);
    if (sampleBits_ != 32) return undoPrediction(stored, stored, width, sampleBits_);
    row = scratch_.get();
    return undoPrediction(scratch_.get(), stored, width, sampleBits_);
}

int32_t ZipRows::readRow(uint8_t* row) {
    const uint8_t* next = nullptr;
    if (int32_t rc = nextRow(next); rc != RC_SUCCESS) return rc;
    if (rowBytes_ != 0) std::memcpy(row, next, rowBytes_);
    return RC_SUCCESS;
}

int32_t ZipRows::skipRows(uint32_t count) {
    if (rowBytes_ == 0) {
        // Rows of no bytes inflate nothing: a header claiming millions of
        // them must not cost a call each.
        if (stream_ == nullptr || count > rows_ - rowsRead_) return RC_BAD_PARAMETER;
        rowsRead_ += count;
        // Keeps the inflated count level with the rows read, so that a later inflateBlock works
        // out the right remainder.
        inflated_ = rowsRead_;
        buffered_ = 0;
        cursor_ = 0;
        return RC_SUCCESS;
    }
    // Deflated data has no entry points by row, so skipped rows are still inflated.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* row = nullptr;
        if (int32_t rc = nextRow(row); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// The last row can be complete before zlib has reported the stream's end, so this runs on to it,
// which also has zlib verify the checksum. Rows not yet inflated would show up here as surplus
// output.
int32_t ZipRows::finish() {
    if (stream_ == nullptr) return RC_BAD_PARAMETER;
    // One more byte of room: a stream that still has output is too long.
    while (!ended_) {
        if (stream_->avail_in == 0) {
            if (int32_t rc = refill(); rc != RC_SUCCESS) return rc;
        }
        uint8_t extra = 0;
        stream_->next_out = &extra;
        stream_->avail_out = 1;
        const int z = inflate(stream_, Z_NO_FLUSH);
        if (stream_->avail_out == 0) return RC_BAD_FORMAT;
        if (z == Z_STREAM_END) {
            ended_ = true;
        } else if (z != Z_OK && z != Z_BUF_ERROR) {
            return z == Z_MEM_ERROR ? RC_NO_MEMORY : RC_BAD_FORMAT;
        }
    }
    // The first test covers bytes left in the current chunk, the second those still unread in the
    // file.
    if (stream_->avail_in != 0 || inputLeft_ != 0) return RC_BAD_FORMAT;  // trailing bytes
    return RC_SUCCESS;
}

}  // namespace pxpsd

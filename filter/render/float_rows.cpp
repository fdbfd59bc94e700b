#include "render/float_rows.h"

#include <px/results.h>

#include <cstring>
#include <new>

#include "psd/layout.h"
#include "psd/packbits.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr int64_t kCodeBytes = 2;

int32_t sampleBytesOf(int32_t depth) {
    switch (depth) {
        case 8: return 1;
        case 16: return 2;
        case 32: return 4;
        default: return 0;
    }
}

}  // namespace

int32_t FloatChannelRows::open(int32_t file, const ChannelEntry& entry, uint32_t width, uint32_t height,
                          int32_t depth, uint16_t version) {
    close();
    file_ = file;
    width_ = width;
    height_ = height;
    sampleBytes_ = sampleBytesOf(depth);
    if (sampleBytes_ == 0) return RC_BAD_FORMAT;
    countBytes_ = widthsFor(version).rowCount;
    if (entry.length < kCodeBytes) return RC_BAD_FORMAT;
    FileReader in(file);
    if (int32_t rc = seekTo(in, entry.position); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU16(code_); rc != RC_SUCCESS) return rc;
    dataPos_ = entry.position + kCodeBytes;
    dataEnd_ = entry.position + entry.length;
    const uint64_t rowBytes = uint64_t{width} * static_cast<uint64_t>(sampleBytes_);
    if (!row_.allocate(rowBytes + 1)) return RC_NO_MEMORY;
    const int64_t dataBytes = dataEnd_ - dataPos_;
    nextRow_ = 0;
    switch (code_) {
        case kCompressionRaw:
            if (static_cast<uint64_t>(dataBytes) < rowBytes * height) return RC_BAD_FORMAT;
            break;
        case kCompressionRle: {
            const uint64_t tableBytes = uint64_t{height} * static_cast<uint64_t>(countBytes_);
            if (tableBytes > static_cast<uint64_t>(dataBytes)) return RC_BAD_FORMAT;
            if (!counts_.allocate(tableBytes + 1)) return RC_NO_MEMORY;
            if (in.read(counts_.get(), static_cast<int64_t>(tableBytes)) != RC_SUCCESS) return RC_BAD_FORMAT;
            nextPos_ = dataPos_ + static_cast<int64_t>(tableBytes);
            if (!packed_.allocate(rowBytes * 3 + 256)) return RC_NO_MEMORY;
            break;
        }
        case kCompressionZip:
        case kCompressionZipPrediction:
            if (int32_t rc = zip_.open(file, dataPos_, dataBytes, rowBytes, height, depth,
                                       code_ == kCompressionZipPrediction);
                rc != RC_SUCCESS)
                return rc;
            break;
        default: return RC_BAD_COMPRESSION;
    }
    open_ = true;
    return RC_SUCCESS;
}

void FloatChannelRows::close() {
    open_ = false;
    counts_.reset();
    packed_.reset();
    row_.reset();
    zip_.~ZipRows();
    new (&zip_) ZipRows();
}

int32_t FloatChannelRows::readRle(uint32_t row) {
    const uint64_t rowBytes = uint64_t{width_} * static_cast<uint64_t>(sampleBytes_);
    FileReader in(file_);
    for (; nextRow_ <= row; ++nextRow_) {
        const uint8_t* c = counts_.get() + static_cast<size_t>(nextRow_) * countBytes_;
        const int64_t length = countBytes_ == 4 ? int64_t{loadU32(c)} : int64_t{loadU16(c)};
        if (length > dataEnd_ - nextPos_) return RC_BAD_FORMAT;
        if (nextRow_ == row) {
            if (static_cast<uint64_t>(length) > rowBytes * 3 + 256) return RC_BAD_FORMAT;
            if (int32_t rc = seekTo(in, nextPos_); rc != RC_SUCCESS) return rc;
            if (in.read(packed_.get(), length) != RC_SUCCESS) return RC_BAD_FORMAT;
            const size_t produced = unpackRow(packed_.get(), static_cast<size_t>(length), row_.get(), 1,
                                              static_cast<size_t>(rowBytes));
            std::memset(row_.get() + produced, 0, static_cast<size_t>(rowBytes) - produced);
        }
        nextPos_ += length;
    }
    return RC_SUCCESS;
}

int32_t FloatChannelRows::readStored(uint32_t row) {
    const uint64_t rowBytes = uint64_t{width_} * static_cast<uint64_t>(sampleBytes_);
    switch (code_) {
        case kCompressionRaw: {
            FileReader in(file_);
            if (int32_t rc = seekTo(in, dataPos_ + static_cast<int64_t>(rowBytes * row)); rc != RC_SUCCESS) return rc;
            nextRow_ = row + 1;
            return in.read(row_.get(), static_cast<int64_t>(rowBytes)) == RC_SUCCESS ? RC_SUCCESS : RC_BAD_FORMAT;
        }
        case kCompressionRle: return readRle(row);
        default:
            if (row > nextRow_) {
                if (int32_t rc = zip_.skipRows(row - nextRow_); rc != RC_SUCCESS) return rc;
            }
            nextRow_ = row + 1;
            return zip_.readRow(row_.get());
    }
}

void FloatChannelRows::toFloat(float* out) const {
    const uint8_t* s = row_.get();
    switch (sampleBytes_) {
        case 1:
            for (uint32_t x = 0; x < width_; ++x) out[x] = s[x] * (1.0f / 255.0f);
            return;
        case 2:
            for (uint32_t x = 0; x < width_; ++x) out[x] = loadU16(s + 2 * x) * (1.0f / 65535.0f);
            return;
        default:
            for (uint32_t x = 0; x < width_; ++x) {
                const uint32_t bits = loadU32(s + 4 * x);
                float v = 0;
                std::memcpy(&v, &bits, sizeof v);
                out[x] = v == v ? v : 0.0f;  // no NaN reaches the blending
            }
    }
}

int32_t FloatChannelRows::readRow(uint32_t row, float* out) {
    if (!open_ || row >= height_ || row < nextRow_) return RC_FAILURE;
    if (int32_t rc = readStored(row); rc != RC_SUCCESS) return rc;
    toFloat(out);
    return RC_SUCCESS;
}

}  // namespace pxpsd

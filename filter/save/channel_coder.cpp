#include "save/channel_coder.h"

#include <px/kernel.h>
#include <px/results.h>

#include <zlib.h>

#include <algorithm>

#include "save/encoder.h"
#include "save/row_packer.h"
#include "zip/zlib_memory.h"

namespace pxpsd {

namespace {

constexpr uint32_t kDeflateChunk = 256 * 1024;

// A deflate stream whose output goes to the file a chunk at a time.
class Deflater {
public:
    ~Deflater() {
        if (open_) deflateEnd(&z_);
    }

    int32_t open() {
        if (!chunk_.allocate(kDeflateChunk)) return RC_NO_MEMORY;
        z_.zalloc = zlibKernelAlloc;
        z_.zfree = zlibKernelFree;
        z_.opaque = Z_NULL;
        const int rc = deflateInit(&z_, kZipLevel);
        if (rc == Z_MEM_ERROR) return RC_NO_MEMORY;
        if (rc != Z_OK) return RC_FAILURE;
        open_ = true;
        return RC_SUCCESS;
    }

    // Deflates `count` bytes (a row never exceeds 32 bits of length).
    int32_t add(FileWriter& out, const uint8_t* data, uint64_t count, int64_t& written) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(count);
        while (z_.avail_in > 0) {
            if (int32_t rc = run(out, Z_NO_FLUSH, written); rc != RC_SUCCESS) return rc;
        }
        return RC_SUCCESS;
    }

    int32_t finish(FileWriter& out, int64_t& written) {
        for (;;) {
            z_.avail_in = 0;
            int32_t rc = run(out, Z_FINISH, written);
            if (rc != RC_SUCCESS) return rc;
            if (ended_) return RC_SUCCESS;
        }
    }

private:
    // One deflate call into the chunk; a full chunk (or the stream's end)
    // goes to the file.
    int32_t run(FileWriter& out, int flush, int64_t& written) {
        z_.next_out = chunk_.get();
        z_.avail_out = kDeflateChunk;
        const int rc = deflate(&z_, flush);
        if (rc == Z_STREAM_ERROR) return RC_FAILURE;
        if (rc == Z_STREAM_END) ended_ = true;
        const uint32_t produced = kDeflateChunk - z_.avail_out;
        written += produced;
        return out.write(chunk_.get(), produced);
    }

    z_stream z_{};
    KrnBlock<> chunk_;
    bool open_ = false;
    bool ended_ = false;
};

}  // namespace

int32_t CoderBuffers::allocate(uint64_t rowBytes) {
    const uint64_t bytes = rowBytes < 1 ? 1 : rowBytes;
    // packRow wants twice the row, and never less than its worst case.
    const uint64_t packed =
        std::max<uint64_t>(2 * bytes, static_cast<uint64_t>(packedRowBound(static_cast<int64_t>(bytes))));
    if (!row_.allocate(bytes) || !packed_.allocate(packed)) return RC_NO_MEMORY;
    return RC_SUCCESS;
}

bool packedRowsFit(uint64_t rowBytes, int32_t entryBytes) {
    if (rowBytes > INT32_MAX / 2) return false;
    const int64_t bound = packedRowBound(static_cast<int64_t>(rowBytes));
    return entryBytes >= 4 ? bound <= INT32_MAX : bound <= kMaxPackedRow;
}

void applyPrediction(uint8_t* row, uint32_t width, int32_t sampleBytes) {
    if (sampleBytes == 1) {
        for (uint32_t x = width; x-- > 1;) row[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
        return;
    }
    for (uint32_t x = width; x-- > 1;) {
        const uint16_t delta = static_cast<uint16_t>(loadU16(row + 2 * x) - loadU16(row + 2 * (x - 1)));
        storeU16(row + 2 * x, delta);
    }
}

int32_t writeRawPlanes(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, CoderBuffers& buffers,
                       int64_t& written) {
    const uint64_t rowBytes = shape.rowBytes();
    for (int32_t c = 0; c < shape.planes; ++c) {
        for (uint32_t y = 0; y < shape.rows; ++y) {
            int32_t rc = source.fetch(c, y, buffers.row());
            if (rc == RC_SUCCESS) rc = out.write(buffers.row(), static_cast<int64_t>(rowBytes));
            if (rc != RC_SUCCESS) return rc;
            written += static_cast<int64_t>(rowBytes);
        }
    }
    return RC_SUCCESS;
}

namespace {

// Plane rows in, packed rows placed: row index i is row i % rows of plane
// i / rows, the order of the size table.
class RlePlaneStream : public PackedRowStream {
public:
    RlePlaneStream(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, int32_t entryBytes, int64_t tablePos)
        : out_(out),
          source_(source),
          shape_(shape),
          entryBytes_(entryBytes),
          tablePos_(tablePos),
          dataPos_(tablePos + int64_t{entryBytes} * shape.planes * shape.rows) {}
    int32_t fetch(uint64_t index, uint8_t* row) override {
        return source_.fetch(static_cast<int32_t>(index / shape_.rows), static_cast<uint32_t>(index % shape_.rows),
                             row);
    }
    int32_t put(uint64_t, const uint8_t* packed, int32_t size) override {
        return writePackedRow(out_, packed, size, tablePos_, dataPos_, entryBytes_);
    }
    int64_t dataPos() const { return dataPos_; }

private:
    FileWriter& out_;
    PlaneFeed& source_;
    const PlaneShape& shape_;
    const int32_t entryBytes_;
    int64_t tablePos_;
    int64_t dataPos_;
};

}  // namespace

int32_t writeRlePlanes(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, int32_t entryBytes,
                       CoderBuffers& buffers, int64_t& written, int32_t threads) {
    const uint64_t rowBytes = shape.rowBytes();
    if (!packedRowsFit(rowBytes, entryBytes)) return RC_BAD_PARAMETER;
    int64_t tablePos = out.tell();
    if (tablePos < 0) return RC_WRITE_FAILED;
    const int64_t tableBytes = int64_t{entryBytes} * shape.planes * shape.rows;
    int64_t dataPos = tablePos + tableBytes;
    const int64_t dataStart = dataPos;
    const uint64_t rows = uint64_t{shape.rows} * static_cast<uint32_t>(shape.planes);
    if (packsInParallel(threads, rows, rowBytes)) {
        RlePlaneStream stream(out, source, shape, entryBytes, tablePos);
        const int32_t rc = packRowsInParallel(stream, rows, rowBytes, threads);
        if (rc != RC_SUCCESS) return rc;
        dataPos = stream.dataPos();
    } else {
        for (int32_t c = 0; c < shape.planes; ++c) {
            for (uint32_t y = 0; y < shape.rows; ++y) {
                int32_t rc = source.fetch(c, y, buffers.row());
                if (rc != RC_SUCCESS) return rc;
                const int32_t size = packRow(buffers.row(), static_cast<int32_t>(rowBytes), buffers.packed());
                rc = writePackedRow(out, buffers.packed(), size, tablePos, dataPos, entryBytes);
                if (rc != RC_SUCCESS) return rc;
            }
        }
    }
    // Nothing written when there are no rows: the table is empty too.
    if (out.seek(dataPos) != dataPos) return RC_WRITE_FAILED;
    written += tableBytes + (dataPos - dataStart);
    return RC_SUCCESS;
}

int32_t writeZipPlanes(FileWriter& out, PlaneFeed& source, const PlaneShape& shape, CoderBuffers& buffers,
                       int64_t& written) {
    Deflater deflater;
    int32_t rc = deflater.open();
    if (rc != RC_SUCCESS) return rc;
    const uint64_t rowBytes = shape.rowBytes();
    for (int32_t c = 0; c < shape.planes; ++c) {
        for (uint32_t y = 0; y < shape.rows; ++y) {
            rc = source.fetch(c, y, buffers.row());
            if (rc != RC_SUCCESS) return rc;
            applyPrediction(buffers.row(), shape.width, shape.sampleBytes);
            rc = deflater.add(out, buffers.row(), rowBytes, written);
            if (rc != RC_SUCCESS) return rc;
        }
    }
    return deflater.finish(out, written);
}

}  // namespace pxpsd

// One stored layer channel read a row at a time, top to bottom, as float
// samples in [0, 1]: raw, run-length or ZIP data at 8, 16 or 32 bits. The
// reader holds one row and the state of its coding, never the channel.
#pragma once

#include <cstdint>

#include "host/guards.h"
#include "layers/tree.h"
#include "zip/zip_rows.h"

namespace pxpsd {

class FloatChannelRows {
public:
    FloatChannelRows() = default;
    FloatChannelRows(const FloatChannelRows&) = delete;
    FloatChannelRows& operator=(const FloatChannelRows&) = delete;

    // `width` x `height` samples of `depth` bits stored as `entry` says.
    // A coding the reader does not know, or data that cannot hold the
    // rows they claim, is RC_BAD_FORMAT (RC_BAD_COMPRESSION for a code).
    int32_t open(int32_t file, const ChannelEntry& entry, uint32_t width, uint32_t height, int32_t depth,
                 uint16_t version);
    // Row `row` (not below the last one read) into `out`, width samples.
    int32_t readRow(uint32_t row, float* out);
    // Gives back the buffers once the last row is used.
    void close();
    bool isOpen() const { return open_; }

private:
    int32_t readStored(uint32_t row);
    int32_t readRle(uint32_t row);
    void toFloat(float* out) const;

    int32_t file_ = -1;
    uint16_t code_ = 0;
    uint32_t width_ = 0, height_ = 0;
    int32_t sampleBytes_ = 1;
    int32_t countBytes_ = 2;
    int64_t dataPos_ = 0;    // after the code (and for run-length, after the counts)
    int64_t dataEnd_ = 0;
    int64_t nextPos_ = 0;    // run-length: where row nextRow_ starts
    uint32_t nextRow_ = 0;
    bool open_ = false;
    KrnBlock<uint8_t> counts_;
    KrnBlock<uint8_t> packed_;
    KrnBlock<uint8_t> row_;
    ZipRows zip_;
};

}  // namespace pxpsd

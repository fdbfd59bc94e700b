// One stored layer channel read a row at a time, top to bottom, as float
// samples in [0, 1]: the layer load's row reader underneath, the samples
// converted here. The reader holds one row and the state of its coding,
// never the channel.
#pragma once

#include <cstdint>

#include "layers/channel_rows.h"
#include "psd/tree.h"

namespace pxpsd {

// `width` stored samples of `sampleBytes` bytes (big-endian) as floats;
// a NaN becomes 0 so that none reaches the blending.
void samplesToFloat(const uint8_t* row, uint32_t width, int32_t sampleBytes, float* out);

class FloatChannelRows {
public:
    FloatChannelRows() = default;
    FloatChannelRows(const FloatChannelRows&) = delete;
    FloatChannelRows& operator=(const FloatChannelRows&) = delete;

    // `width` x `height` samples of `depth` bits stored as `entry` says.
    // A coding the reader does not know is RC_BAD_COMPRESSION; data that
    // cannot hold the rows they claim fail when those rows are read.
    int32_t open(int32_t file, const ChannelEntry& entry, uint32_t width, uint32_t height, int32_t depth,
                 uint16_t version);
    // Row `row` (not below the last one read) into `out`, width samples.
    int32_t readRow(uint32_t row, float* out);
    // Gives back the buffers once the last row is used.
    void close();
    bool isOpen() const { return open_; }

private:
    ChannelRows rows_;
    uint32_t width_ = 0, height_ = 0;
    uint32_t nextRow_ = 0;
    int32_t sampleBytes_ = 1;
    bool open_ = false;
};

}  // namespace pxpsd

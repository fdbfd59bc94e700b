// Shrinks an image row by row as it arrives: each output pixel is the mean
// of the source area it covers (a box filter, source pixels that straddle
// its edge counted by the part inside), the colour weighted by alpha. Only
// two output rows of sums are held, so the full-size image never is.
#pragma once

#include <cstdint>
#include <vector>

namespace pxpixbuf {

class RowScaler {
public:
    // Output no larger than the source on either side; channels 3 or 4
    // (the fourth is alpha).
    RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, int channels);

    // Adds source row y (rows in order). True when it completed an output
    // row, which output() then holds until the next call.
    bool add(uint32_t y, const uint8_t* row);
    const uint8_t* output() const { return out_.data(); }
    // The output row the last completed one is.
    uint32_t outputRow() const { return outRow_; }

private:
    // Where source column x falls: its first output column and the part of
    // the pixel (in units of width_) that lies in it; the rest, if any, in
    // the next column.
    struct Column {
        uint32_t first;
        uint32_t weight;
    };
    void accumulate(std::vector<uint64_t>& sums, const uint8_t* row, uint64_t rowWeight);
    void emit(uint32_t outRow);

    uint32_t sourceWidth_, sourceHeight_, width_, height_;
    int channels_;
    std::vector<Column> columns_;
    std::vector<uint64_t> current_, next_;  // colour (times alpha) and alpha sums of two output rows
    std::vector<uint8_t> out_;
    uint32_t outRow_ = 0;
};

}  // namespace pxpixbuf

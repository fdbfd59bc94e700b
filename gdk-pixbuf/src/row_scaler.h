// Shrinks an image row by row as it arrives: each output pixel is the mean
// of the source pixels that fall on it (a box filter), the colour weighted
// by alpha. Only one band of sums is held, so the full-size image never is.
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
    // The output row the last completed band made.
    uint32_t outputRow() const { return outRow_; }

private:
    uint32_t bandOf(uint32_t y) const;
    void emit();

    uint32_t sourceWidth_, sourceHeight_, width_, height_;
    int channels_;
    std::vector<uint32_t> columnOf_;  // output column of each source column
    std::vector<uint32_t> columnCount_;
    std::vector<uint64_t> sums_;      // colour (times alpha) and alpha sums
    std::vector<uint8_t> out_;
    uint32_t bandRows_ = 0;
    uint32_t outRow_ = 0;
};

}  // namespace pxpixbuf

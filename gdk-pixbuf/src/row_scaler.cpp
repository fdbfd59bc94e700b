/*
 * Shrinks an image by summing weighted source samples in integers. The constructor works out where
 * each source column falls, add shares a row between the output row being filled and the one after
 * it, and emit divides the sums into bytes. Rows must come in order from 0, because current_ and
 * next_ carry sums from one call to the next.
 */
#include "row_scaler.h"

#include <algorithm>

namespace pxpixbuf {

// Positions are kept as integers: a source column is width_ units wide and
// an output column sourceWidth_ units, so both edges fall on whole units
// (rows likewise with the heights). Sums stay within 64 bits for sides up
// to the module's 300,000 pixels: 255 * 255 * (the 9e10 units of an output
// pixel's area) is below 2^63.
RowScaler::RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, int channels)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      width_(width),
      height_(height),
      channels_(channels),
      columns_(sourceWidth),
      current_(size_t(width) * size_t(channels), 0),
      next_(current_.size(), 0),
      out_(current_.size(), 0) {
    for (uint32_t x = 0; x < sourceWidth_; ++x) {
        const uint64_t start = uint64_t(x) * width_, end = start + width_;
        const uint32_t first = uint32_t(start / sourceWidth_);
        const uint64_t edge = uint64_t(first + 1) * sourceWidth_;
        // For 5 columns shrunk to 2, source column 2 spans units 4 to 6 and the first output
        // column ends at 5, so it is stored as first 0, weight 1; the other unit goes to output
        // column 1.
        columns_[x] = {first, uint32_t(std::min(end, edge) - start)};
    }
}

void RowScaler::accumulate(std::vector<uint64_t>& sums, const uint8_t* row, uint64_t rowWeight) {
    const size_t c = size_t(channels_);
    for (uint32_t x = 0; x < sourceWidth_; ++x) {
        const uint8_t* p = row + size_t(x) * c;
        const Column col = columns_[x];
        const uint64_t parts[2] = {col.weight * rowWeight, uint64_t(width_ - col.weight) * rowWeight};
        for (uint32_t k = 0; k < 2 && col.first + k < width_; ++k) {
            if (parts[k] == 0) continue;
            uint64_t* s = &sums[size_t(col.first + k) * c];
            if (c == 4) {
                // Weighting colour by alpha keeps the hidden colour of transparent pixels out of
                // the mean.
                const uint64_t wa = parts[k] * p[3];
                s[0] += wa * p[0];
                s[1] += wa * p[1];
                s[2] += wa * p[2];
                s[3] += wa;
            } else {
                for (size_t i = 0; i < c; ++i) s[i] += parts[k] * p[i];
            }
        }
    }
}

bool RowScaler::add(uint32_t y, const uint8_t* row) {
    const uint64_t start = uint64_t(y) * height_, end = start + height_;
    const uint32_t first = uint32_t(start / sourceHeight_);
    const uint64_t edge = uint64_t(first + 1) * sourceHeight_;
    accumulate(current_, row, std::min(end, edge) - start);
    if (end > edge && first + 1 < height_) accumulate(next_, row, end - edge);
    // A row ending exactly on the edge completes the output row and leaves next_ at zero. Going
    // from 5 rows to 2, row 2 completes output row 0 and row 4 completes row 1.
    if (end < edge && y + 1 < sourceHeight_) return false;
    emit(first);
    // The part already summed for the following row becomes current, and the used sums are cleared
    // to serve as next_.
    current_.swap(next_);
    std::fill(next_.begin(), next_.end(), 0);
    return true;
}

void RowScaler::emit(uint32_t outRow) {
    const size_t c = size_t(channels_);
    const uint64_t area = uint64_t(sourceWidth_) * sourceHeight_;
    for (uint32_t x = 0; x < width_; ++x) {
        const uint64_t* s = &current_[size_t(x) * c];
        uint8_t* o = &out_[size_t(x) * c];
        if (c == 4) {
            const uint64_t a = s[3];
            // Dividing by the alpha sum undoes the weighting, with half added to round to nearest;
            // a fully transparent pixel becomes black instead of dividing by zero.
            for (size_t k = 0; k < 3; ++k) o[k] = a ? uint8_t((s[k] + a / 2) / a) : 0;
            o[3] = uint8_t((a + area / 2) / area);
        } else {
            for (size_t k = 0; k < c; ++k) o[k] = uint8_t((s[k] + area / 2) / area);
        }
    }
    outRow_ = outRow;
}

}  // namespace pxpixbuf

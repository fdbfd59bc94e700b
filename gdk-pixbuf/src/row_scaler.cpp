#include "row_scaler.h"

#include <algorithm>

namespace pxpixbuf {

RowScaler::RowScaler(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t width, uint32_t height, int channels)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), width_(width), height_(height), channels_(channels),
      columnOf_(sourceWidth), columnCount_(width, 0), sums_(size_t(width) * size_t(channels), 0),
      out_(size_t(width) * size_t(channels), 0) {
    for (uint32_t x = 0; x < sourceWidth_; ++x) {
        columnOf_[x] = uint32_t(uint64_t(x) * width_ / sourceWidth_);
        ++columnCount_[columnOf_[x]];
    }
}

uint32_t RowScaler::bandOf(uint32_t y) const { return uint32_t(uint64_t(y) * height_ / sourceHeight_); }

bool RowScaler::add(uint32_t y, const uint8_t* row) {
    const size_t c = size_t(channels_);
    if (c == 4) {
        for (uint32_t x = 0; x < sourceWidth_; ++x) {
            const uint8_t* p = row + size_t(x) * 4;
            uint64_t* s = &sums_[size_t(columnOf_[x]) * 4];
            const uint64_t a = p[3];
            s[0] += p[0] * a;
            s[1] += p[1] * a;
            s[2] += p[2] * a;
            s[3] += a;
        }
    } else {
        for (uint32_t x = 0; x < sourceWidth_; ++x) {
            const uint8_t* p = row + size_t(x) * c;
            uint64_t* s = &sums_[size_t(columnOf_[x]) * c];
            for (size_t k = 0; k < c; ++k) s[k] += p[k];
        }
    }
    ++bandRows_;
    const bool last = y + 1 >= sourceHeight_ || bandOf(y + 1) != bandOf(y);
    if (!last) return false;
    outRow_ = bandOf(y);
    emit();
    return true;
}

void RowScaler::emit() {
    const size_t c = size_t(channels_);
    for (uint32_t x = 0; x < width_; ++x) {
        uint64_t* s = &sums_[size_t(x) * c];
        uint8_t* o = &out_[size_t(x) * c];
        const uint64_t n = uint64_t(columnCount_[x]) * bandRows_;
        if (c == 4) {
            const uint64_t a = s[3];
            for (size_t k = 0; k < 3; ++k) o[k] = a ? uint8_t((s[k] + a / 2) / a) : 0;
            o[3] = n ? uint8_t((a + n / 2) / n) : 0;
        } else {
            for (size_t k = 0; k < c; ++k) o[k] = n ? uint8_t((s[k] + n / 2) / n) : 0;
        }
        std::fill(s, s + c, 0);
    }
    bandRows_ = 0;
}

}  // namespace pxpixbuf

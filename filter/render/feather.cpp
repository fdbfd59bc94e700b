#include "render/feather.h"

#include <px/results.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/failure.h"
#include "psd/limits.h"

namespace pxpsd {

void MaskFeather::usePlane(const ChannelEntry* entry, int32_t top, int32_t left, int32_t bottom, int32_t right,
                           float outside, int32_t file, int32_t depth, uint16_t version) {
    entry_ = entry;
    top_ = top;
    left_ = left;
    bottom_ = std::max(bottom, top);
    right_ = std::max(right, left);
    outside_ = outside;
    file_ = file;
    depth_ = depth;
    version_ = version;
    path_ = nullptr;
}

void MaskFeather::usePath(VectorPath* path, uint32_t canvasRows) {
    path_ = path;
    canvasRows_ = canvasRows;
    entry_ = nullptr;
}

// Box widths w (odd) with three variances (w^2 - 1) / 12 adding up to
// sigma^2: some boxes of the width below the ideal one, the rest of the
// next odd width.
void MaskFeather::boxRadii(double sigma, int32_t radii[3]) {
    constexpr int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int64_t lower = static_cast<int64_t>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    if (lower < 1) lower = 1;
    const double wl = static_cast<double>(lower);
    const double m = std::round((12.0 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4.0));
    for (int i = 0; i < n; ++i) {
        const int64_t w = i < m ? lower : lower + 2;
        radii[i] = static_cast<int32_t>((w - 1) / 2);
    }
}

int32_t MaskFeather::prepare(double radius, int32_t width, uint64_t budgetBytes) {
    ready_ = false;
    if (width <= 0) return RC_BAD_PARAMETER;
    double sigma = radius > 0.0 && radius < 1e6 ? radius : 0.0;
    int32_t r[3] = {};
    for (;;) {
        boxRadii(sigma, r);
        const int64_t pad = int64_t{r[0]} + r[1] + r[2] + 1;
        const uint64_t length = static_cast<uint64_t>(width) + 2 * static_cast<uint64_t>(pad);
        uint64_t floats = length * 3;  // horizontal row, scratch, source line
        for (int32_t k : r) floats += length * (2 * static_cast<uint64_t>(k) + 2) + length * 2;  // ring, out, sum
        if (floats * sizeof(float) <= budgetBytes || sigma <= 0.0) {
            pad_ = static_cast<int32_t>(pad);
            length_ = static_cast<int64_t>(length);
            break;
        }
        sigma *= 0.5;  // a feather wider than memory allows is drawn narrower
        if (sigma < 0.5) sigma = 0.0;
    }
    if (length_ > (int64_t{1} << 28)) return RC_NO_MEMORY;
    width_ = width;
    for (int i = 0; i < 3; ++i) {
        hRadii_[i] = r[i];
        stages_[i].radius = r[i];
        stages_[i].started = false;
    }
    nextStored_ = 0;
    ready_ = true;
    return RC_SUCCESS;
}

// The rows are taken when the first blurred row is asked for, so that only
// the masks of the layers a canvas row crosses hold them.
int32_t MaskFeather::allocateRows() {
    const uint64_t rowBytes = static_cast<uint64_t>(length_) * sizeof(float);
    if (!hRow_.allocate(rowBytes) || !scratch_.allocate(rowBytes) || !line_.allocate(rowBytes)) return RC_NO_MEMORY;
    for (Stage& s : stages_) {
        const uint64_t span = 2 * static_cast<uint64_t>(s.radius) + 1;
        if (!s.ring.allocate(rowBytes * span) || !s.out.allocate(rowBytes) ||
            !s.sum.allocate(static_cast<uint64_t>(length_) * sizeof(double)))
            return RC_NO_MEMORY;
    }
    allocated_ = true;
    return RC_SUCCESS;
}

void MaskFeather::releaseRows() {
    hRow_.reset();
    scratch_.reset();
    line_.reset();
    for (Stage& s : stages_) {
        s.ring.reset();
        s.out.reset();
        s.sum.reset();
    }
    rows_.close();
    allocated_ = false;
}

// The text names the bound on a mask plane's sides.
static_assert(limits::kMaxLayerSide == 2147483647);

// The unblurred mask of canvas row y over canvas columns [-pad, width + pad).
int32_t MaskFeather::sourceRow(int64_t y, float* out) {
    const int64_t x0 = -int64_t{pad_};
    if (path_ != nullptr) {
        const int64_t last = canvasRows_ > 0 ? int64_t{canvasRows_} - 1 : 0;
        path_->coverRow(static_cast<uint32_t>(std::clamp<int64_t>(y, 0, last)), line_.get());
        for (int64_t i = 0; i < length_; ++i)
            out[i] = line_[static_cast<size_t>(std::clamp<int64_t>(x0 + i, 0, width_ - 1))];
        return RC_SUCCESS;
    }
    std::fill(out, out + length_, outside_);
    if (entry_ == nullptr || y < top_ || y >= bottom_ || right_ <= left_) return RC_SUCCESS;
    const int64_t planeWidth = int64_t{right_} - left_, planeHeight = int64_t{bottom_} - top_;
    if (planeWidth > limits::kMaxLayerSide || planeHeight > limits::kMaxLayerSide)
        return refuse(RC_BAD_FORMAT, "a mask side beyond the module's 2,147,483,647-pixel limit");
    if (!rows_.isOpen()) {
        if (!line_.allocate(static_cast<uint64_t>(std::max<int64_t>(planeWidth, length_)) * sizeof(float) + 4))
            return RC_NO_MEMORY;
        if (int32_t rc = rows_.open(file_, *entry_, static_cast<uint32_t>(planeWidth),
                                    static_cast<uint32_t>(planeHeight), depth_, version_);
            rc != RC_SUCCESS)
            return rc;
        nextStored_ = 0;
    }
    const int64_t r = y - top_;
    if (r >= nextStored_) {
        if (int32_t rc = rows_.readRow(static_cast<uint32_t>(r), line_.get()); rc != RC_SUCCESS) return rc;
        nextStored_ = r + 1;
    }
    // line_ holds row nextStored_ - 1, which is r: rows come in order.
    const int64_t from = std::max<int64_t>(left_, x0), to = std::min<int64_t>(right_, x0 + length_);
    for (int64_t x = from; x < to; ++x) out[x - x0] = line_[static_cast<size_t>(x - left_)];
    return RC_SUCCESS;
}

// A box of 2 radius + 1 along the row, the row's end values carried on.
void MaskFeather::boxAlong(float* row, float* scratch, int32_t radius) const {
    if (radius <= 0) return;
    const int64_t n = length_;
    std::memcpy(scratch, row, static_cast<size_t>(n) * sizeof(float));
    auto at = [&](int64_t i) { return scratch[std::clamp<int64_t>(i, 0, n - 1)]; };
    double run = 0.0;
    for (int64_t i = -radius; i <= radius; ++i) run += at(i);
    const double scale = 1.0 / (2.0 * radius + 1.0);
    for (int64_t i = 0; i < n; ++i) {
        row[i] = static_cast<float>(run * scale);
        run += at(i + radius + 1) - at(i - radius);
    }
}

int32_t MaskFeather::horizontalRow(int64_t y, const float*& out) {
    if (int32_t rc = sourceRow(y, hRow_.get()); rc != RC_SUCCESS) return rc;
    for (int32_t r : hRadii_) boxAlong(hRow_.get(), scratch_.get(), r);
    out = hRow_.get();
    return RC_SUCCESS;
}

// Row y of column pass k: the mean of rows y - r .. y + r of the pass
// before, those rows kept in a ring with their column sums.
int32_t MaskFeather::stageRow(int32_t k, int64_t y, const float*& out) {
    Stage& s = stages_[k];
    const int64_t span = 2 * int64_t{s.radius} + 1;
    const size_t n = static_cast<size_t>(length_);
    auto slot = [&](int64_t row) { return s.ring.get() + static_cast<size_t>(((row % span) + span) % span) * n; };
    if (!s.started || y - s.radius > s.hi) {
        std::fill(s.sum.get(), s.sum.get() + n, 0.0);
        s.lo = y - s.radius;
        s.hi = s.lo - 1;
        s.started = true;
    }
    for (; s.lo < y - s.radius; ++s.lo) {
        const float* old = slot(s.lo);
        for (size_t i = 0; i < n; ++i) s.sum[i] -= old[i];
    }
    while (s.hi < y + s.radius) {
        ++s.hi;
        const float* in = nullptr;
        const int32_t rc = k == 0 ? horizontalRow(s.hi, in) : stageRow(k - 1, s.hi, in);
        if (rc != RC_SUCCESS) return rc;
        float* dst = slot(s.hi);
        std::memcpy(dst, in, n * sizeof(float));
        for (size_t i = 0; i < n; ++i) s.sum[i] += dst[i];
    }
    const double scale = 1.0 / static_cast<double>(span);
    for (size_t i = 0; i < n; ++i) s.out[i] = static_cast<float>(s.sum[i] * scale);
    out = s.out.get();
    return RC_SUCCESS;
}

int32_t MaskFeather::row(int64_t y, float* out) {
    if (!ready_) return RC_FAILURE;
    // Past the plane by more than the blur reaches, every row is the value
    // outside it: the rows are given back.
    const int64_t reach = int64_t{pad_} * 2;
    if (path_ == nullptr && (entry_ == nullptr || y >= int64_t{bottom_} + reach || y + reach < top_)) {
        if (y >= int64_t{bottom_} + reach && allocated_) releaseRows();
        if (entry_ == nullptr || !allocated_) {
            std::fill(out, out + width_, std::clamp(outside_, 0.0f, 1.0f));
            return RC_SUCCESS;
        }
    }
    if (!allocated_) {
        if (int32_t rc = allocateRows(); rc != RC_SUCCESS) return rc;
    }
    const float* blurred = nullptr;
    if (int32_t rc = stageRow(2, y, blurred); rc != RC_SUCCESS) return rc;
    for (int32_t x = 0; x < width_; ++x) out[x] = std::clamp(blurred[static_cast<size_t>(x) + pad_], 0.0f, 1.0f);
    return RC_SUCCESS;
}

}  // namespace pxpsd

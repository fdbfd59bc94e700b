#include "render/satin.h"

#include <px/results.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "psd/layout.h"
#include "psd/limits.h"
#include "render/effects.h"

namespace pxpsd {

void readSatin(const Descriptor& fx, int16_t mode, SatinColorFn readColor, SatinFx& out) {
    out = SatinFx{};
    Descriptor color;
    if (findObject(fx, "Clr ", color)) readColor(color, mode, out.color);
    double opacity = 50, angle = 19, distance = 11, size = 14;
    findDouble(fx, "Opct", opacity);
    findDouble(fx, "lagl", angle);
    findDouble(fx, "Dstn", distance);
    findDouble(fx, "blur", size);
    findBool(fx, "Invr", out.invert);
    out.opacity = static_cast<float>(std::clamp(opacity / 100.0, 0.0, 1.0));
    out.angle = static_cast<float>(std::isfinite(angle) ? std::fmod(angle, 360.0) : 19.0);
    out.distance =
        static_cast<int32_t>(std::lround(std::clamp(distance, 0.0, static_cast<double>(limits::kMaxSatinReach))));
    out.size = static_cast<int32_t>(std::lround(std::clamp(size, 0.0, static_cast<double>(limits::kMaxSatinReach))));
    char id[4] = {'M', 'l', 't', 'p'};
    findEnum(fx, "Md  ", id);
    effectBlendKey(id, out.mode);
    out.enabled = true;
}

int32_t SatinSource::shadeRow(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                              const SatinFx& fx, uint32_t y, int32_t canvasWidth, Row& out) {
    out = Row{};
    const int64_t w = int64_t{node.right} - node.left, h = int64_t{node.bottom} - node.top;
    if (failed_ || w <= 0 || h <= 0 || w > (int64_t{1} << 24) || h > INT32_MAX) return RC_SUCCESS;
    const size_t span = static_cast<size_t>(2 * std::llabs(dy_) + 1);
    if (!ready_) {
        const float radians = fx.angle * 3.14159265358979f / 180.0f;
        dx_ = std::lround(static_cast<float>(fx.distance) * std::cos(radians));
        dy_ = std::lround(static_cast<float>(-fx.distance) * std::sin(radians));
        const int32_t radius = std::max(1, fx.size / 2);
        pad_ = 2 * int64_t{radius} + 1 + std::llabs(dx_);
        const int32_t rc = blur_.start(file, header, node, alpha, radius, pad_, -std::llabs(dy_));
        wide_ = blur_.wide();
        const uint64_t wide = static_cast<uint64_t>(wide_);
        if (rc != RC_SUCCESS ||
            !ring_.allocate((2 * static_cast<uint64_t>(std::llabs(dy_)) + 1) * wide * sizeof(float)) ||
            !cover_.allocate(wide * sizeof(float)) || !strength_.allocate(wide * sizeof(float))) {
            failed_ = true;
            return rc != RC_SUCCESS ? rc : RC_NO_MEMORY;
        }
        ready_ = true;
        return shadeRow(file, header, node, alpha, fx, y, canvasWidth, out);
    }
    const int64_t row = int64_t{y} - node.top;
    if (row < 0 || row >= h) return RC_SUCCESS;
    const int64_t reach = std::llabs(dy_);
    auto slot = [&](int64_t i) {
        const int64_t k = ((i % static_cast<int64_t>(span)) + static_cast<int64_t>(span)) % static_cast<int64_t>(span);
        return ring_.get() + static_cast<size_t>(k) * static_cast<size_t>(wide_);
    };
    while (blur_.nextRow() <= row + reach) {
        if (int32_t rc = blur_.next(slot(blur_.nextRow())); rc != RC_SUCCESS) return rc;
    }
    if (int32_t rc = blur_.coverRow(row, cover_.get()); rc != RC_SUCCESS) return rc;
    const float* ahead = slot(row + dy_);
    const float* behind = slot(row - dy_);
    float* strength = strength_.get();
    for (int64_t x = pad_; x < pad_ + w; ++x) {
        const float v = std::fabs(ahead[x + dx_] - behind[x - dx_]);
        strength[x] = std::clamp(fx.invert ? 1.0f - v : v, 0.0f, 1.0f);
    }
    const int64_t from = std::max<int64_t>(0, node.left), to = std::min<int64_t>(canvasWidth, node.right);
    if (from >= to) return RC_SUCCESS;
    out.x0 = static_cast<int32_t>(from);
    out.x1 = static_cast<int32_t>(to);
    out.strength = strength + pad_ + (from - node.left);
    out.where = cover_.get() + pad_ + (from - node.left);
    return RC_SUCCESS;
}

}  // namespace pxpsd

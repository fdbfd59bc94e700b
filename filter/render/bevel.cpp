#include "render/bevel.h"

#include <px/results.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/layout.h"
#include "psd/limits.h"
#include "render/blend.h"
#include "render/effects.h"

namespace pxpsd {

namespace {

constexpr float kPi = 3.14159265358979f;
// How steep a bevel of depth 100% rises: the slope over its size.
constexpr float kSlopePerDepth = 0.5f;

// An enumeration value of any length (the newer blend modes have long
// ids: 'linearDodge'), NUL-terminated into out.
bool findLongEnum(const Descriptor& d, const char* key, char (&out)[16]) {
    const DescriptorItem item = findItem(d, key);
    if (!item.found() || std::memcmp(item.type, "enum", 4) != 0) return false;
    const uint8_t* p = item.value;
    for (int32_t part = 0; part < 2; ++part) {
        if (item.end - p < 4) return false;
        uint32_t n = loadU32(p);
        if (n == 0) n = 4;
        if (static_cast<uint64_t>(item.end - p - 4) < n) return false;
        if (part == 1) {
            if (n >= sizeof out) return false;
            std::memcpy(out, p + 4, n);
            out[n] = '\0';
        }
        p += 4 + n;
    }
    return true;
}

void readMode(const Descriptor& fx, const char* key, char (&mode)[4]) {
    char id[16] = {};
    if (!findLongEnum(fx, key, id)) return;
    if (std::strcmp(id, "linearDodge") == 0) std::memcpy(mode, "lddg", 4);
    else if (std::strcmp(id, "linearBurn") == 0) std::memcpy(mode, "lbrn", 4);
    else if (std::strlen(id) == 4) effectBlendKey(reinterpret_cast<const char(&)[4]>(id), mode);
}

int32_t styleOf(const char* id) {
    if (std::strcmp(id, "OtrB") == 0) return kBevelOuter;
    if (std::strcmp(id, "Embs") == 0) return kBevelEmboss;
    if (std::strcmp(id, "PlEb") == 0) return kBevelPillow;
    return kBevelInner;
}

}  // namespace

void readBevel(const Descriptor& fx, int16_t mode, BevelColorFn readColor, BevelFx& out) {
    out = BevelFx{};
    Descriptor color;
    if (findObject(fx, "hglC", color)) readColor(color, mode, out.highlightColor);
    if (findObject(fx, "sdwC", color)) readColor(color, mode, out.shadowColor);
    double highlight = 75, shadow = 75, angle = 120, altitude = 30, depth = 100, size = 5;
    findDouble(fx, "hglO", highlight);
    findDouble(fx, "sdwO", shadow);
    findDouble(fx, "lagl", angle);
    findDouble(fx, "Lald", altitude);
    findDouble(fx, "srgR", depth);
    findDouble(fx, "blur", size);
    out.highlightOpacity = clamp01(highlight / 100.0);
    out.shadowOpacity = clamp01(shadow / 100.0);
    out.angle = static_cast<float>(std::isfinite(angle) ? std::fmod(angle, 360.0) : 120.0);
    out.altitude = static_cast<float>(std::clamp(altitude, 0.0, 90.0));
    out.depth = static_cast<float>(std::clamp(depth, 1.0, 1000.0) / 100.0);
    out.size = static_cast<int32_t>(std::lround(std::clamp(size, 0.0, static_cast<double>(limits::kMaxBevelSize))));
    findBool(fx, "uglg", out.globalLight);
    readMode(fx, "hglM", out.highlightMode);
    readMode(fx, "sdwM", out.shadowMode);
    char id[16] = {};
    if (findLongEnum(fx, "bvlS", id)) out.style = styleOf(id);
    if (findLongEnum(fx, "bvlD", id)) out.up = std::strcmp(id, "Out ") != 0;
    out.enabled = out.size > 0;
}

int32_t BevelSource::start(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                           const BevelFx& fx) {
    // Inner and outer bevels rise over their size on one side of the edge,
    // an emboss over half of it on each side.
    const bool split = fx.style == kBevelEmboss || fx.style == kBevelPillow;
    const int32_t radius = std::max(1, split ? fx.size / 4 : fx.size / 2);
    pad_ = 2 * int64_t{radius} + 1;
    // The first blurred row is the one above the first row shaded.
    if (int32_t rc = blur_.start(file, header, node, alpha, radius, pad_, -pad_ - 1); rc != RC_SUCCESS) return rc;
    wide_ = blur_.wide();
    const uint64_t wide = static_cast<uint64_t>(wide_);
    if (!surface_.allocate(3 * wide * sizeof(float)) || !cover_.allocate(wide * sizeof(float)) ||
        !highlight_.allocate(wide * sizeof(float)) || !shadow_.allocate(wide * sizeof(float)) ||
        !where_.allocate(wide * sizeof(float)))
        return RC_NO_MEMORY;
    ready_ = true;
    return RC_SUCCESS;
}

// Lambert shading of the blurred surface at layer row `row`, measured from
// a flat surface: the share of the way to full light is the highlight, to
// full dark the shadow.
void BevelSource::shade(int64_t row, const BevelFx& fx) {
    const size_t wide = static_cast<size_t>(wide_);
    auto rowAt = [&](int64_t i) { return surface_.get() + static_cast<size_t>(((i % 3) + 3) % 3) * wide; };
    const float* above = rowAt(row - 1);
    const float* here = rowAt(row);
    const float* below = rowAt(row + 1);
    const float altitude = fx.altitude * kPi / 180.0f, angle = fx.angle * kPi / 180.0f;
    const float lx = std::cos(altitude) * std::cos(angle), ly = -std::cos(altitude) * std::sin(angle);
    const float lz = std::sin(altitude);
    const float flat = std::max(lz, 1e-3f);
    const bool split = fx.style == kBevelEmboss || fx.style == kBevelPillow;
    // The blurred edge runs from 0 to 1 over twice the size: an inner bevel
    // rises over its inner half, an outer one over its outer half.
    const float stretch = split ? 1.0f : 2.0f;
    const float steep = kSlopePerDepth * fx.depth * static_cast<float>(fx.size) * stretch * (fx.up ? 1.0f : -1.0f);
    const float* cover = cover_.get();
    for (size_t x = 0; x < wide; ++x) {
        float gx = 0.0f, gy = 0.0f;
        if (x > 0 && x + 1 < wide) gx = 0.5f * (here[x + 1] - here[x - 1]);
        gy = 0.5f * (below[x] - above[x]);
        float sx = steep * gx, sy = steep * gy;
        // A pillow emboss sinks outside where it rises inside.
        if (fx.style == kBevelPillow && cover[x] < 0.5f) {
            sx = -sx;
            sy = -sy;
        }
        const float shadeValue = (-sx * lx - sy * ly + lz) / std::sqrt(sx * sx + sy * sy + 1.0f);
        float light = std::clamp((shadeValue - flat) / std::max(1.0f - flat, 1e-3f), 0.0f, 1.0f);
        float dark = std::clamp((flat - shadeValue) / flat, 0.0f, 1.0f);
        float weight = 1.0f;
        if (fx.style == kBevelInner) weight = cover[x];
        if (fx.style == kBevelOuter) weight = 1.0f - cover[x];
        highlight_[x] = light;
        shadow_[x] = dark;
        where_[x] = weight;
    }
}

int32_t BevelSource::shadeRow(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                              const BevelFx& fx, uint32_t y, int32_t canvasWidth, Shading& out) {
    out = Shading{};
    const int64_t w = int64_t{node.right} - node.left, h = int64_t{node.bottom} - node.top;
    if (failed_ || w <= 0 || h <= 0 || w > (int64_t{1} << 24) || h > INT32_MAX) return RC_SUCCESS;
    if (!ready_) {
        if (int32_t rc = start(file, header, node, alpha, fx); rc != RC_SUCCESS) {
            failed_ = true;
            return rc;
        }
    }
    const int64_t row = int64_t{y} - node.top;
    const bool inner = fx.style == kBevelInner;
    const int64_t lo = inner ? 0 : -pad_, hi = inner ? h : h + pad_;
    if (row < lo - 1 || row >= hi) return RC_SUCCESS;
    while (blur_.nextRow() <= row + 1) {
        const int64_t i = blur_.nextRow();
        float* slot = surface_.get() + static_cast<size_t>(((i % 3) + 3) % 3) * static_cast<size_t>(wide_);
        if (int32_t rc = blur_.next(slot); rc != RC_SUCCESS) return rc;
    }
    if (row < lo) return RC_SUCCESS;
    if (int32_t rc = blur_.coverRow(row, cover_.get()); rc != RC_SUCCESS) return rc;
    shade(row, fx);
    const int64_t origin = int64_t{node.left} - pad_;
    const int64_t from = std::max<int64_t>(0, origin), to = std::min<int64_t>(canvasWidth, origin + wide_);
    if (from >= to) return RC_SUCCESS;
    out.x0 = static_cast<int32_t>(from);
    out.x1 = static_cast<int32_t>(to);
    out.highlight = highlight_.get() + (from - origin);
    out.shadow = shadow_.get() + (from - origin);
    out.where = where_.get() + (from - origin);
    return RC_SUCCESS;
}

void paintShading(const float* strength, const float* where, const float* color, float opacity, const char* mode,
                  const float* backdrop, int32_t channels, float* out, int32_t count) {
    const bool towardBlack = std::memcmp(mode, "lddg", 4) == 0;
    const bool towardWhite = std::memcmp(mode, "lbrn", 4) == 0;
    const size_t stride = static_cast<size_t>(channels) + 1;
    for (int32_t x = 0; x < count; ++x) {
        float* p = out + static_cast<size_t>(x) * stride;
        const float t = strength[x] * opacity;
        const bool neutral =
            (towardBlack || towardWhite) && backdrop[static_cast<size_t>(x) * stride + channels] >= 1.0f;
        for (int32_t k = 0; k < channels; ++k) {
            p[k] = color[k];
            if (neutral) p[k] = towardBlack ? t * color[k] : 1.0f - t * (1.0f - color[k]);
        }
        p[channels] = neutral ? (t > 0.0f ? where[x] : 0.0f) : t * where[x];
    }
}

}  // namespace pxpsd

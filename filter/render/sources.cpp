#include "render/renderer.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "psd/layout.h"
#include "psd/limits.h"

namespace pxpsd::render_detail {

int32_t findChannel(const TreeNode& node, const LayerTree& tree, int16_t id) {
    int32_t found = -1;
    for (uint16_t k = 0; k < node.channelCount; ++k)
        if (tree.channels[node.firstChannel + k].id == id) found = static_cast<int32_t>(node.firstChannel + k);
    return found;
}

void placePlane(Plane& plane, const ChannelEntry* entry, int32_t top, int32_t left, int32_t bottom, int32_t right) {
    plane.entry = entry;
    plane.top = top;
    plane.left = left;
    plane.bottom = bottom < top ? top : bottom;
    plane.right = right < left ? left : right;
}

int32_t Renderer::prepareSource(const Op& op, LayerSource& s) {
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    if (op.type == kOpLayer) {
        for (int32_t k = 0; k < nc_; ++k) {
            const int32_t c = findChannel(n, tree_, static_cast<int16_t>(k));
            placePlane(s.color[k], c >= 0 ? &tree_.channels[static_cast<size_t>(c)] : nullptr, n.top, n.left,
                       n.bottom, n.right);
        }
        const int32_t a = findChannel(n, tree_, kChannelTransparency);
        placePlane(s.alpha, a >= 0 ? &tree_.channels[static_cast<size_t>(a)] : nullptr, n.top, n.left, n.bottom,
                   n.right);
        if (int32_t rc = readLayerEffects(job_.file, n, job_.header.mode, s.effects, job_.light.angle);
            rc != RC_SUCCESS)
            return rc;
        if (int32_t rc = placePattern(job_.file, job_.header, n, s.effects.pattern, patterns_, s.pattern);
            rc != RC_SUCCESS)
            return rc;
        if (s.effects.bevel.globalLight) {
            s.effects.bevel.angle = job_.light.angle;
            s.effects.bevel.altitude = job_.light.altitude;
        }
        s.overlayAfter =
            !s.pattern.active() && !hasInnerLight(s.effects.light) && overlayGoesAfter(op, n, s.effects);
        // A fill or shape layer whose pixels were not stored is drawn from
        // its fill, within its path when it has one.
        const bool filled = n.kind == PX_LAYER_FILL || n.kind == PX_LAYER_SHAPE;
        if (filled && (n.right <= n.left || n.bottom <= n.top)) {
            if (int32_t rc = readFillColor(job_.file, n, job_.header.mode, s.solidColor, s.solid); rc != RC_SUCCESS)
                return rc;
            if (!s.solid) {
                if (int32_t rc = readFillGradient(job_.file, n, job_.header.mode, s.effects, s.gradientFill);
                    rc != RC_SUCCESS)
                    return rc;
                s.solid = s.gradientFill;
            }
            if (!s.solid) {
                PatternRequest fill;
                if (int32_t rc = readFillPatternRequest(job_.file, n, fill); rc != RC_SUCCESS) return rc;
                if (int32_t rc = placePattern(job_.file, job_.header, n, fill, patterns_, s.pattern); rc != RC_SUCCESS)
                    return rc;
                s.solid = s.gradientFill = s.pattern.active();
            }
            if (s.solid && n.hasVectorMask) {
                const int32_t rc = s.path.read(job_.file, n.vectorMask, job_.header.rows, job_.header.columns);
                if (rc == RC_NO_MEMORY) return rc;
                s.hasPath = rc == RC_SUCCESS;
                if (!s.hasPath) s.solid = false;  // a shape we cannot draw shows nothing
            }
        }
    }
    if (op.type == kOpAdjust) {
        if (int32_t rc = readAdjustment(job_.file, n, job_.header.mode, nc_, s.adjustment); rc != RC_SUCCESS)
            return rc;
    }
    return placeMasks(n, s);
}

// Which stored planes mask the record. With a vector mask drawn into the
// user mask's channel (-2), that channel is the vector and the user mask
// together; the user's own (-3) is stored beside it. The two take their own
// density and feather, so they are kept apart when either has any: the
// user mask from -3, the vector from its path.
int32_t Renderer::placeMasks(const TreeNode& n, LayerSource& s) {
    if (!maskEnabled(n)) return RC_SUCCESS;
    const int32_t real = n.realMask.present ? findChannel(n, tree_, kChannelRealUserMask) : -1;
    const int32_t user = findChannel(n, tree_, kChannelUserMask);
    const uint8_t userDensity = n.userMask.density;
    const double userFeather = n.userMask.feather;
    s.hasMask = true;
    if ((n.userMask.flags & kMaskFromVector) == 0) {
        placeMask(s.masks[0], real >= 0 ? real : user, real >= 0 ? n.realMask : n.userMask, userDensity);
        return featherMask(s.masks[0], userFeather);
    }
    const bool plainVector = n.vectorDensity == 255 && !(n.vectorFeather > 0);
    if (real >= 0) {
        placeMask(s.masks[1], real, n.realMask, userDensity);
        if (int32_t rc = featherMask(s.masks[1], userFeather); rc != RC_SUCCESS) return rc;
    }
    if (n.drawsItsShape) {
        // A shape layer's pixels already hold its path: drawing it again
        // would thin the edges. A faded or feathered path shows the fill
        // beyond it, so the fill then covers the canvas through the
        // pixels' own coverage.
        if (plainVector) return RC_SUCCESS;
        const int32_t alpha = findChannel(n, tree_, kChannelTransparency);
        if (int32_t rc = readFillColor(job_.file, n, job_.header.mode, s.solidColor, s.solid); rc != RC_SUCCESS)
            return rc;
        if (!s.solid || alpha < 0) {
            s.solid = false;
            placeMask(s.masks[0], user, n.userMask, n.vectorDensity);
            return RC_SUCCESS;
        }
        MaskFields shape;
        shape.top = n.top;
        shape.left = n.left;
        shape.bottom = n.bottom;
        shape.right = n.right;
        placeMask(s.masks[0], alpha, shape, n.vectorDensity);
        s.masks[0].feather.usePlane(s.masks[0].plane.entry, n.top, n.left, n.bottom, n.right, 0.0f, job_.file,
                                    job_.header.depth, job_.header.version);
        return s.masks[0].feather.prepare(n.vectorFeather, width_, limits::kMaxFeatherBytes);
    }
    if (real < 0 || (plainVector && userDensity == 255 && !(userFeather > 0))) {
        // -2 alone is the whole mask: the vector by itself, or both as drawn.
        if (real >= 0) s.masks[1].used = false;
        placeMask(s.masks[0], user, n.userMask, n.vectorDensity);
        return featherMask(s.masks[0], n.vectorFeather);
    }
    placeMask(s.masks[0], user, n.userMask, n.vectorDensity);
    if (!n.hasVectorMask) return RC_SUCCESS;
    if (!s.hasPath) {
        const int32_t rc = s.path.read(job_.file, n.vectorMask, job_.header.rows, job_.header.columns);
        if (rc == RC_NO_MEMORY) return rc;
        s.hasPath = rc == RC_SUCCESS;
    }
    if (!s.hasPath) return RC_SUCCESS;
    s.masks[0].feather.usePath(&s.path, job_.header.rows);
    return s.masks[0].feather.prepare(n.vectorFeather, width_, limits::kMaxFeatherBytes);
}

int32_t Renderer::featherMask(MaskPlane& mask, double radius) {
    if (!mask.used || !(radius > 0)) return RC_SUCCESS;
    mask.feather.usePlane(mask.plane.entry, mask.plane.top, mask.plane.left, mask.plane.bottom, mask.plane.right,
                          mask.defaultValue, job_.file, job_.header.depth, job_.header.version);
    return mask.feather.prepare(radius, width_, limits::kMaxFeatherBytes);
}

void Renderer::placeMask(MaskPlane& mask, int32_t channel, const MaskFields& fields, uint8_t density) {
    mask.used = true;
    mask.defaultValue = fields.defaultColor / 255.0f;
    mask.invert = (fields.flags & PX_MASK_INVERT) != 0;
    mask.density = density / 255.0f;
    placePlane(mask.plane, channel >= 0 ? &tree_.channels[static_cast<size_t>(channel)] : nullptr, fields.top,
               fields.left, fields.bottom, fields.right);
}

int32_t Renderer::prepareSources() {
    int32_t count = 0;
    for (int32_t j = 0; j < opCount_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.type != kOpOpen && !op.flat) ++count;
    }
    if (!sources_.allocate(static_cast<uint32_t>(count))) return RC_NO_MEMORY;
    int32_t next = 0;
    for (int32_t j = 0; j < opCount_; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen || op.flat) continue;
        op.source = next++;
        if (int32_t rc = prepareSource(op, sources_[static_cast<size_t>(op.source)]); rc != RC_SUCCESS) return rc;
    }
    int32_t groups = 0;
    for (int32_t j = 0; j < opCount_ && groups < *lightBudget_; ++j) {
        const Op& op = ops_[static_cast<size_t>(j)];
        if (op.type == kOpOpen && tree_.nodes[static_cast<size_t>(op.node)].effects.present()) ++groups;
    }
    if (groups == 0) return RC_SUCCESS;
    *lightBudget_ -= groups;
    if (!groupLights_.allocate(static_cast<uint32_t>(groups))) return RC_NO_MEMORY;
    next = 0;
    for (int32_t j = 0; j < opCount_ && next < groups; ++j) {
        Op& op = ops_[static_cast<size_t>(j)];
        if (op.type != kOpOpen || !tree_.nodes[static_cast<size_t>(op.node)].effects.present()) continue;
        GroupLight& light = groupLights_[static_cast<size_t>(next)];
        if (int32_t rc = prepareGroupLight(op, light); rc != RC_SUCCESS) return rc;
        if (light.inner != nullptr) op.light = next;
        ++next;
    }
    return RC_SUCCESS;
}

// The row of a plane for canvas row y, or null values when y is outside.
int32_t Renderer::planeRow(Plane& plane, uint32_t y, const float*& values) {
    values = nullptr;
    if (plane.entry == nullptr || plane.empty() || plane.done) return RC_SUCCESS;
    const int64_t r = int64_t{y} - plane.top;
    if (r < 0 || r >= int64_t{plane.height()}) return RC_SUCCESS;
    if (!plane.rows.isOpen()) {
        // The kernel's bitmaps and rows are at most 2^31 - 1 samples a side.
        if (plane.width() > INT32_MAX || plane.height() > INT32_MAX) return RC_BAD_FORMAT;
        const uint32_t width = static_cast<uint32_t>(plane.width());
        if (int32_t rc = plane.rows.open(job_.file, *plane.entry, width, static_cast<uint32_t>(plane.height()),
                                         job_.header.depth, job_.header.version);
            rc != RC_SUCCESS)
            return rc;
        if (!plane.line.allocate(uint64_t{width} * sizeof(float) + 4)) return RC_NO_MEMORY;
    }
    if (int32_t rc = plane.rows.readRow(static_cast<uint32_t>(r), plane.line.get()); rc != RC_SUCCESS) return rc;
    values = plane.line.get();
    if (r + 1 == int64_t{plane.height()} || int64_t{y} + 1 >= int64_t{job_.header.rows}) {
        // Kept until this row is used; the next call sees it done.
        plane.done = true;
    }
    return RC_SUCCESS;
}

// The masks over canvas columns [x0, x1) of row y into maskLine_.
int32_t Renderer::maskRow(LayerSource& s, uint32_t y, int32_t x0, int32_t x1) {
    float* m = maskLine_.get();
    for (int32_t x = x0; x < x1; ++x) m[x] = 1.0f;
    for (MaskPlane& mask : s.masks) {
        if (!mask.used) continue;
        const float* values = nullptr;
        int32_t left = mask.plane.left, right = mask.plane.right;
        if (mask.feather.active()) {
            if (int32_t rc = mask.feather.row(y, featherLine_.get()); rc != RC_SUCCESS) return rc;
            values = featherLine_.get();
            left = 0;
            right = width_;
        } else if (int32_t rc = planeRow(mask.plane, y, values); rc != RC_SUCCESS) {
            return rc;
        }
        for (int32_t x = x0; x < x1; ++x) {
            float v = mask.defaultValue;
            if (values != nullptr && x >= left && x < right) v = values[x - left];
            if (mask.invert) v = 1.0f - v;
            m[x] *= 1.0f - mask.density * (1.0f - v);
        }
        if (mask.plane.done) mask.plane.rows.close();
    }
    return RC_SUCCESS;
}

// The layer's colour and coverage (with mask and fill, not opacity) over
// [x0, x1) of src_; x0 == x1 when the row holds nothing of it.
int32_t Renderer::layerRow(const Op& op, uint32_t y, int32_t& x0, int32_t& x1) {
    const TreeNode& n = tree_.nodes[static_cast<size_t>(op.node)];
    LayerSource& s = sources_[static_cast<size_t>(op.source)];
    x0 = x1 = 0;
    float* src = src_.get();
    if (s.solid) {
        // A fill layer without stored pixels covers the canvas, or its path.
        x1 = width_;
        float* cover = maskLine_.get();
        if (s.hasPath) {
            s.path.coverRow(y, cover);
            const float density = n.vectorDensity / 255.0f;
            for (int32_t x = 0; x < width_; ++x) cover[x] = 1.0f - density * (1.0f - cover[x]);
        }
        for (int32_t x = 0; x < width_; ++x) {
            float* p = src + static_cast<size_t>(x) * stride_;
            for (int32_t k = 0; k < nc_; ++k) p[k] = s.solidColor[k];
            p[nc_] = s.hasPath ? cover[x] : 1.0f;
        }
    } else {
        if (int64_t{y} < n.top || int64_t{y} >= n.bottom || n.right <= n.left) return RC_SUCCESS;
        x0 = n.left < 0 ? 0 : n.left;
        x1 = n.right > width_ ? width_ : n.right;
        if (x0 >= x1) {
            x0 = x1 = 0;
            return RC_SUCCESS;
        }
        for (int32_t k = 0; k < nc_; ++k) {
            const float* values = nullptr;
            if (int32_t rc = planeRow(s.color[k], y, values); rc != RC_SUCCESS) return rc;
            for (int32_t x = x0; x < x1; ++x)
                src[static_cast<size_t>(x) * stride_ + k] = values != nullptr ? values[x - n.left] : 0.0f;
            if (s.color[k].done) s.color[k].rows.close();
        }
        const float* alpha = nullptr;
        if (int32_t rc = planeRow(s.alpha, y, alpha); rc != RC_SUCCESS) return rc;
        for (int32_t x = x0; x < x1; ++x)
            src[static_cast<size_t>(x) * stride_ + nc_] = alpha != nullptr ? alpha[x - n.left] : 1.0f;
        if (s.alpha.done) s.alpha.rows.close();
    }
    if (s.hasMask) {
        if (int32_t rc = maskRow(s, y, x0, x1); rc != RC_SUCCESS) return rc;
        for (int32_t x = x0; x < x1; ++x) src[static_cast<size_t>(x) * stride_ + nc_] *= maskLine_[static_cast<size_t>(x)];
    }
    if (!s.solid && hasInnerLight(s.effects.light)) {
        MatteSource source;
        source.alpha = s.alpha.entry;
        if (int32_t rc = prepareInnerLight(lightCanvas(), n, source, s.effects.light, s.light, y); rc != RC_SUCCESS)
            return rc;
    }
    if (n.knockout != 0 || s.overlayAfter) {
        for (int32_t x = x0; x < x1; ++x) knockShape_[static_cast<size_t>(x)] = src[static_cast<size_t>(x) * stride_ + nc_];
    }
    applyFillAndOverlay(n, s, x0, x1, y);
    return RC_SUCCESS;
}

// Within the layer's shape, its own pixels show at the fill opacity and the
// overlay effects (gradient, then colour) at their own opacity, whatever
// the fill.
void Renderer::applyFillAndOverlay(const TreeNode& n, const LayerSource& s, int32_t x0, int32_t x1,
                                   uint32_t y) const {
    float* src = src_.get();
    const float fill = n.fillOpacity / 255.0f;
    const LayerEffects& fx = s.effects;
    if ((!fx.colorOverlay && !fx.gradientOverlay && !s.pattern.active() && !hasInnerLight(fx.light)) ||
        s.overlayAfter) {
        scaleAlpha(src, x0, x1, stride_, nc_, fill);
        return;
    }
    // The gradient runs across the layer's rectangle (the canvas for a
    // fill layer drawn from its colour).
    const bool canvas = s.solid;
    const float left = canvas ? 0.0f : static_cast<float>(n.left), right = canvas ? width_ : static_cast<float>(n.right);
    const float top = canvas ? 0.0f : static_cast<float>(n.top);
    const float bottom = canvas ? static_cast<float>(job_.header.rows) : static_cast<float>(n.bottom);
    const float radians = fx.angle * 3.14159265358979f / 180.0f;
    const float dx = std::cos(radians), dy = -std::sin(radians);
    // A fill layer's gradient spans the canvas as the stored pixels show;
    // an overlay's ends where its line leaves the layer's rectangle.
    const float half = (canvas ? 0.5f * (std::fabs((right - left) * dx) + std::fabs((bottom - top) * dy))
                               : gradientHalfLength(right - left, bottom - top, dx, dy)) *
                       fx.scale;
    const float cx = 0.5f * (left + right), cy = 0.5f * (top + bottom);
    const float py = static_cast<float>(y) + 0.5f - cy;
    float blended[kMaxColorChannels], color[kMaxColorChannels];
    for (int32_t x = x0; x < x1; ++x) {
        float* p = src + static_cast<size_t>(x) * stride_;
        float cover = s.gradientFill ? 0.0f : fill;
        auto overlay = [&](const float* c, float opacity, BlendMode mode) {
            if (opacity <= 0.0f) return;
            blendPixel(mode, p, c, blended, nc_);
            const float next = cover + opacity - cover * opacity;
            for (int32_t k = 0; k < nc_; ++k) p[k] = (cover * (1.0f - opacity) * p[k] + opacity * blended[k]) / next;
            cover = next;
        };
        if (s.pattern.active()) {
            float opacity = 1.0f;
            s.pattern.sample(x, y, color, opacity);
            overlay(color, opacity * s.pattern.opacity * (s.gradientFill ? fill : 1.0f), blendModeOf(s.pattern.mode));
        }
        if (fx.gradientOverlay && half > 0.0f) {
            const float strength = s.gradientFill ? fill : 1.0f;
            const float px = static_cast<float>(x) + 0.5f - cx;
            // Linear runs across the length; reflected from the centre out
            // both ways; radial with the distance from the centre.
            float t = (px * dx + py * dy) / (2.0f * half) + 0.5f;
            if (std::memcmp(fx.gradientStyle, "Rflc", 4) == 0) t = std::fabs(px * dx + py * dy) / half;
            if (std::memcmp(fx.gradientStyle, "Rdl ", 4) == 0) t = std::sqrt(px * px + py * py) / half;
            t = std::clamp(t, 0.0f, 1.0f);
            if (fx.reverse) t = 1.0f - t;
            float opacity = 1.0f;
            gradientAt(fx.gradient, t, nc_, color, opacity);
            overlay(color, opacity * fx.gradientOpacity * strength, blendModeOf(fx.gradientMode));
        }
        if (fx.colorOverlay) overlay(fx.overlayColor, fx.overlayOpacity, blendModeOf(fx.overlayMode));
        for (int32_t k = 0; k < 2; ++k) {
            const float* c = nullptr;
            const char* key = nullptr;
            float opacity = 0.0f;
            if (innerLightAt(n, fx.light, s.light, k, x, c, opacity, key)) overlay(c, opacity, blendModeOf(key));
        }
        p[nc_] *= cover;
    }
}

}  // namespace pxpsd::render_detail

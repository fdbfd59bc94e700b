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

GroupLight::~GroupLight() {
    if (inner != nullptr) inner->~Renderer();
}

namespace {

int32_t keepGroupAlpha(void* context, const float* row, uint32_t) {
    GroupLight& light = *static_cast<GroupLight*>(context);
    for (int64_t x = light.area.left; x < light.area.right; ++x)
        light.alpha[static_cast<size_t>(x - light.area.left)] = row[x * light.stride + light.stride - 1];
    return RC_SUCCESS;
}

// Row `row` of the group's area: the composite's rows are made in turn
// down to it.
int32_t fetchGroupAlpha(void* context, int64_t row, float* alpha) {
    GroupLight& light = *static_cast<GroupLight*>(context);
    const int64_t y = int64_t{light.area.top} + row;
    while (light.nextRow <= y) {
        if (int32_t rc = light.inner->renderRow(static_cast<uint32_t>(light.nextRow++)); rc != RC_SUCCESS) return rc;
    }
    std::memcpy(alpha, light.alpha.get(), static_cast<size_t>(light.area.right - light.area.left) * sizeof(float));
    return RC_SUCCESS;
}

}  // namespace

// The canvas rectangle the records [first, end) can cover: their union,
// or the whole canvas when a fill is drawn without stored pixels.
void Renderer::groupArea(int32_t first, int32_t end, TreeNode& area) const {
    const int32_t rows = static_cast<int32_t>(std::min<uint32_t>(job_.header.rows, INT32_MAX));
    area.left = width_;
    area.top = rows;
    area.right = area.bottom = 0;
    for (int32_t i = first; i < end; ++i) {
        const TreeNode& n = tree_.nodes[static_cast<size_t>(i)];
        if (n.section != kSectionNone) continue;
        const bool empty = n.right <= n.left || n.bottom <= n.top;
        if (empty && (n.kind == PX_LAYER_FILL || n.kind == PX_LAYER_SHAPE)) {
            area.left = area.top = 0;
            area.right = width_;
            area.bottom = rows;
            return;
        }
        if (empty) continue;
        area.left = std::min(area.left, std::max(n.left, 0));
        area.top = std::min(area.top, std::max(n.top, 0));
        area.right = std::max(area.right, std::min(n.right, width_));
        area.bottom = std::max(area.bottom, std::min(n.bottom, rows));
    }
}

// The group's records between its marker and its folder record render on
// their own for its shadows and glows.
int32_t Renderer::prepareGroupLight(Op& op, GroupLight& light) {
    const TreeNode& folder = tree_.nodes[static_cast<size_t>(op.node)];
    if (int32_t rc =
            readLayerEffects(job_.file, job_.header.version, folder, job_.header.mode, light.effects, job_.light.angle);
        rc != RC_SUCCESS)
        return rc;
    if (!light.effects.light.dropShadow.on && !light.effects.light.outerGlow.on) return RC_SUCCESS;
    if (folder.match < 0 || folder.match >= op.node) return RC_SUCCESS;
    groupArea(folder.match + 1, op.node, light.area);
    if (light.area.right <= light.area.left || light.area.bottom <= light.area.top) return RC_SUCCESS;
    light.area.opacity = folder.opacity;
    light.stride = stride_;
    light.job = job_;
    light.job.row = keepGroupAlpha;
    light.job.context = &light;
    if (!light.alpha.allocate(uint64_t{static_cast<uint32_t>(width_)} * sizeof(float) + 4) ||
        !light.storage.allocate(sizeof(Renderer)))
        return RC_NO_MEMORY;
    Renderer* inner = new (light.storage.get()) Renderer(light.job, folder.match + 1, op.node, lightBudget_);
    light.inner = inner;
    return inner->prepare();
}

// The group's drop shadow and outer glow of row y onto the backdrop its
// layers are about to reach.
int32_t Renderer::drawGroupLight(const Op& op, uint32_t y, Level& level) {
    GroupLight& light = groupLights_[static_cast<size_t>(op.light)];
    auto paint = [](void* self, float* dst, const float* src, int32_t x0, int32_t x1, const char(&mode)[4],
                    uint32_t row) {
        static_cast<const Renderer*>(self)->composite(dst, src, x0, x1, blendModeOf(mode), row);
    };
    MatteSource source;
    source.fetch = fetchGroupAlpha;
    source.context = &light;
    return drawOuterLight(lightCanvas(), light.area, source, light.effects.light, light.state, y, level.back, paint,
                          this);
}

}  // namespace pxpsd::render_detail

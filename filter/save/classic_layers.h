// The classic save's layers (a kernel bitmap list described by LayerInfo
// records) as the one writer's plan: records, names and channel planes.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "base/guards.h"
#include "save/plan.h"

namespace pxpsd {

// The longest side of any layer bitmap in the request's list (displayed
// size), 0 without layers: a layer longer than a version-1 side makes the
// file version 2.
int32_t largestLayerSide(const SaveRequest* request, int32_t& side);

// Channel bitmaps of one layer: 0 the transparency, 1 to 3 the colour planes
// (1 alone for an 8-bit save). Each gets storage of its own from a split, a
// copy or a new bitmap, and all are released with the layer; a record that
// never got storage is accepted by KrnFreeBitmap too.
struct ChannelBitmaps {
    static constexpr int32_t kMost = 4;
    BitmapHandle b[kMost] = {};
    ChannelBitmaps() = default;
    ChannelBitmaps(const ChannelBitmaps&) = delete;
    ChannelBitmaps& operator=(const ChannelBitmaps&) = delete;
    ~ChannelBitmaps() { release(); }
    void release();
};

class ClassicLayers : public LayerPlanes, public LayerNames {
public:
    explicit ClassicLayers(const SaveRequest* request) : request_(request) {}

    // Describes the request's layers into the plan (whose version is
    // chosen): nothing when it has none; every refusal comes here, before
    // the section's first byte.
    int32_t describe(Plan& plan);

    int32_t open(int32_t layer) override;
    void close() override { planes_.release(); }
    int32_t fetch(int32_t plane, uint32_t y, uint8_t* out) override;
    int32_t name(int32_t layer, LayerName& out) const override;

private:
    const LayerInfo* info(int32_t i) const {
        return request_->layerInfos != nullptr ? &request_->layerInfos[i] : nullptr;
    }
    int32_t describeLayer(Plan& plan, int32_t i);

    const SaveRequest* request_;
    int32_t channels_ = 0;
    ChannelBitmaps planes_;
};

}  // namespace pxpsd

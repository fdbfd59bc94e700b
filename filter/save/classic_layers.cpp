#include "save/classic_layers.h"

#include <px/image.h>
#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/failure.h"
#include "psd/limits.h"

namespace pxpsd {

namespace {

constexpr int32_t kSplitKind = 0;
constexpr int32_t kAllocateKind = 1;
constexpr uint32_t kOpaqueWhite = 0xFFFFFF;
constexpr int32_t kTopDown = 1;

struct Size {
    int32_t width;
    int32_t height;
};

// Orientations 5 to 8 store the displayed image transposed.
Size displayedSize(const BitmapHandle& b) {
    if (b.orientation >= 5 && b.orientation <= 8) return {b.height, b.width};
    return {b.width, b.height};
}

bool ownsStorage(const BitmapHandle* b) { return b != nullptr && (b->flags & PX_BITMAP_OWNS_STORAGE) != 0; }

// A layer bitmap as the list describes it. Its storage stays the list's:
// KrnFreeBitmap on such a record releases nothing of the list's and only
// ends this record's use, so it runs on every path.
struct ListItem {
    BitmapHandle record{};
    ListItem() = default;
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;
    ~ListItem() { KrnFreeBitmap(&record); }
};

int32_t checkDepth(const BitmapHandle& layer, int32_t channels) {
    if (channels == 2) return layer.bitsPerPixel == 8 ? RC_SUCCESS : RC_BAD_PARAMETER;
    bool colour = layer.bitsPerPixel == 24 || layer.bitsPerPixel == 32;
    return colour ? RC_SUCCESS : RC_BAD_PARAMETER;
}

// A transparency bitmap that supplies the channel is written row by row
// against the layer's rectangle, one byte a pixel: it must match exactly.
int32_t checkTransparency(const LayerInfo* info, Size layer) {
    if (info == nullptr || !ownsStorage(info->transparency)) return RC_SUCCESS;
    const BitmapHandle& t = *info->transparency;
    Size s = displayedSize(t);
    bool same = s.width == layer.width && s.height == layer.height;
    return same && t.bitsPerPixel == 8 ? RC_SUCCESS : RC_BAD_PARAMETER;
}

// Without positions every layer covers the image; a layer of another size
// would give a record whose rectangle its data do not fill.
int32_t placeLayer(const SaveRequest* request, const LayerInfo* info, Size size, PxSaveLayer& l) {
    if (info == nullptr) {
        if (request->bitmap == nullptr) return RC_BAD_PARAMETER;
        Size image = displayedSize(*request->bitmap);
        if (image.width != size.width || image.height != size.height) return RC_BAD_PARAMETER;
        return RC_SUCCESS;
    }
    int64_t bottom = int64_t{info->top} + size.height;
    int64_t right = int64_t{info->left} + size.width;
    if (bottom > std::numeric_limits<int32_t>::max() || right > std::numeric_limits<int32_t>::max()) {
        return RC_BAD_PARAMETER;
    }
    l.top = info->top;
    l.left = info->left;
    return RC_SUCCESS;
}

// What the classic record has always carried: the host's blend key,
// opacity and clipping as given (normal, 255 and 0 without an info), the
// transparency channel always, and flags for "transparency protected" and
// "bit 4 meaningful".
void recordFields(const LayerInfo* info, PxSaveLayer& l) {
    l.structSize = sizeof l;
    l.kind = PX_LAYER_PIXEL;
    l.hasAlpha = 1;
    l.flags = kLayerFlagsWritten;
    std::memcpy(l.blendKey, info != nullptr ? info->blendKey : kBlendNormal, 4);
    l.opacity = info != nullptr ? info->opacity : 255;
    l.clipping = info != nullptr ? info->clipping : 0;
}

// The split gives blue, green, red; the file wants red, green, blue.
int32_t colourPlanes(const BitmapHandle& layer, int32_t channels, ChannelBitmaps& planes) {
    if (channels == 2) return KrnCopyBitmap(&planes.b[1], &layer, PX_BITMAP_STRUCT_SIZE);
    int32_t rc = ImgSplitChannels(&layer, &planes.b[1], PX_BITMAP_STRUCT_SIZE, kSplitKind);
    if (rc != RC_SUCCESS) return rc;
    BitmapHandle blue = planes.b[1];
    planes.b[1] = planes.b[3];
    planes.b[3] = blue;
    return RC_SUCCESS;
}

// The host's transparency when it has one, else fully opaque. The new
// bitmap takes the displayed size and reads top-down, so that it matches the
// rectangle whatever the layer bitmap's orientation.
int32_t transparencyPlane(const LayerInfo* info, Size size, BitmapHandle& plane) {
    if (info != nullptr && ownsStorage(info->transparency)) {
        return KrnCopyBitmap(&plane, info->transparency, PX_BITMAP_STRUCT_SIZE);
    }
    int32_t rc = KrnInitBitmap(&plane, PX_BITMAP_STRUCT_SIZE, size.width, size.height, 8);
    if (rc == RC_SUCCESS) rc = KrnAllocateBitmap(&plane, kAllocateKind);
    if (rc == RC_SUCCESS) rc = KrnSetGrayPalette(&plane);
    if (rc == RC_SUCCESS) rc = KrnFillBitmap(&plane, kOpaqueWhite);
    return rc;
}

// Rows are read top-down: a failed reorientation would put wrong pixels
// under a valid table, so it fails the save.
int32_t topDown(BitmapHandle& plane) {
    if (plane.orientation <= kTopDown) return RC_SUCCESS;
    return KrnChangeOrientation(&plane, &plane, PX_BITMAP_STRUCT_SIZE, kTopDown);
}

// The texts name the bounds a saved document is held to.
static_assert(limits::kMaxLayerCount == 32767 && kWidthsV2.maxSide == 300000);

int32_t checkRequest(const SaveRequest* request, int32_t listed) {
    if (listed != request->layerCount) return RC_BAD_PARAMETER;
    if (request->layerCount > limits::kMaxLayerCount)
        return refuse(RC_BAD_PARAMETER, "more than the 32,767 layers a file holds");
    int32_t bpp = request->bitsPerPixel;
    if (bpp != 8 && bpp != 24 && bpp != 32) return RC_BAD_PARAMETER;
    return RC_SUCCESS;
}

}  // namespace

void ChannelBitmaps::release() {
    for (BitmapHandle& p : b) {
        KrnFreeBitmap(&p);
        p = BitmapHandle{};
    }
}

int32_t largestLayerSide(const SaveRequest* request, int32_t& side) {
    side = 0;
    if (request->layerList == nullptr || request->layerCount == 0) return RC_SUCCESS;
    int32_t listed = 0;
    int32_t rc = KrnGetBitmapListCount(request->layerList, &listed);
    if (rc != RC_SUCCESS) return rc;
    for (int32_t i = 0; i < listed; ++i) {
        ListItem item;
        rc = KrnGetBitmapListItem(request->layerList, i, &item.record, PX_BITMAP_STRUCT_SIZE);
        if (rc != RC_SUCCESS) return rc;
        Size size = displayedSize(item.record);
        side = std::max(side, std::max(size.width, size.height));
    }
    return RC_SUCCESS;
}

int32_t ClassicLayers::describeLayer(Plan& plan, int32_t i) {
    ListItem item;
    int32_t rc = KrnGetBitmapListItem(request_->layerList, i, &item.record, PX_BITMAP_STRUCT_SIZE);
    if (rc != RC_SUCCESS) return rc;
    rc = checkDepth(item.record, channels_);
    if (rc != RC_SUCCESS) return rc;
    Size size = displayedSize(item.record);
    // A row whose packed size a size entry might not hold is refused.
    if (!packedRowsFit(static_cast<uint64_t>(std::max(size.width, 0)), plan.widths->rowCount)) return RC_BAD_PARAMETER;
    if (static_cast<uint32_t>(size.width) > kWidthsV2.maxSide ||
        static_cast<uint32_t>(size.height) > kWidthsV2.maxSide) {
        return refuse(RC_BAD_PARAMETER, "a layer side beyond the 300,000 pixels of version 2");
    }
    rc = checkTransparency(info(i), size);
    if (rc != RC_SUCCESS) return rc;
    PxSaveLayer& l = plan.layers[static_cast<size_t>(i)];
    l = PxSaveLayer{};
    l.width = static_cast<uint32_t>(size.width);
    l.height = static_cast<uint32_t>(size.height);
    recordFields(info(i), l);
    return placeLayer(request_, info(i), size, l);
}

int32_t ClassicLayers::describe(Plan& plan) {
    plan.layerPlanes = this;
    plan.layerNames = this;
    if (request_->layerCount == 0 || request_->layerList == nullptr) return RC_SUCCESS;
    int32_t listed = 0;
    int32_t rc = KrnGetBitmapListCount(request_->layerList, &listed);
    if (rc != RC_SUCCESS) return rc;
    rc = checkRequest(request_, listed);
    if (rc != RC_SUCCESS || listed == 0) return rc;
    channels_ = request_->bitsPerPixel == 8 ? 2 : 4;
    plan.colors = channels_ - 1;
    if (!plan.layers.allocate(uint64_t{sizeof(PxSaveLayer)} * static_cast<uint32_t>(listed))) return RC_NO_MEMORY;
    for (int32_t i = 0; i < listed; ++i) {
        rc = describeLayer(plan, i);
        if (rc != RC_SUCCESS) return rc;
    }
    plan.layerCount = listed;
    return RC_SUCCESS;
}

int32_t ClassicLayers::open(int32_t layer) {
    planes_.release();
    ListItem item;
    int32_t rc = KrnGetBitmapListItem(request_->layerList, layer, &item.record, PX_BITMAP_STRUCT_SIZE);
    if (rc == RC_SUCCESS) rc = colourPlanes(item.record, channels_, planes_);
    if (rc == RC_SUCCESS) rc = transparencyPlane(info(layer), displayedSize(item.record), planes_.b[0]);
    for (int32_t j = 0; j < channels_ && rc == RC_SUCCESS; ++j) rc = topDown(planes_.b[j]);
    return rc;
}

int32_t ClassicLayers::fetch(int32_t plane, uint32_t y, uint8_t* out) {
    const BitmapHandle& b = planes_.b[plane];
    const int32_t got = KrnGetBitmapRow(&b, out, static_cast<int32_t>(y), b.width);
    return got < b.width ? RC_FAILURE : RC_SUCCESS;
}

int32_t ClassicLayers::name(int32_t layer, LayerName& out) const {
    const LayerInfo* i = info(layer);
    return out.fromUtf16(i != nullptr ? i->name : nullptr, layer);
}

}  // namespace pxpsd

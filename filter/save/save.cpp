// The classic entry point's save, as an adapter onto the one writer: the
// host's bitmap rows (through its callbacks), its layer list and LayerInfo
// records become the plan the extension's save also writes from. Files keep
// the classic form through the plan's RecordForm.
#include "save/save.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>

#include "base/guards.h"
#include "psd/layout.h"
#include "psd/stream.h"
#include "save/classic_layers.h"
#include "save/plan.h"
#include "save/plane_gather.h"

namespace pxpsd {

namespace {

// Opening truncates: an earlier, longer file at the same name must not keep
// its tail behind the new document.
constexpr int32_t kCreateAccess = KRN_O_CREAT | KRN_O_RDWR | KRN_O_TRUNC;
constexpr int32_t kCreatePermission = KRN_S_IWRITE;
constexpr int32_t kOrientationBottomUp = 4;

// What the host's prepareCallback handed over; given back to releaseCallback.
struct Prepared {
    BitmapHandle* bitmap = nullptr;
    uint8_t* row = nullptr;
    SavePalette* palette = nullptr;
    int32_t flagsCopy = 0;
};

// How a fetched host row becomes plane rows.
struct RowForm {
    int32_t channels = 1;
    int32_t planeRow = 0;  // bytes of one plane row
    int32_t height = 0;
    bool invert = false;
    bool bottomUp = false;
};

bool validDepth(int32_t bitsPerPixel) { return bitsPerPixel == 1 || bitsPerPixel == 8 || bitsPerPixel == 24; }

int16_t colorModeOf(int32_t bitsPerPixel, const BitmapHandle* prepared) {
    if (bitsPerPixel == 1) return kModeBitmap;
    if (bitsPerPixel == 24) return kModeRgb;
    return KrnIsGrayscaleBitmap(prepared) == 1 ? kModeGrayscale : kModeIndexed;
}

// An image or layer longer than a version-1 side makes a version-2 file;
// version 2 has its own limit.
int32_t chooseClassicVersion(const SaveRequest* request, const BitmapHandle& bm, Plan& plan) {
    int32_t layerSide = 0;
    int32_t rc = largestLayerSide(request, layerSide);
    if (rc != RC_SUCCESS) return rc;
    const int32_t side = std::max({bm.width, bm.height, layerSide});
    return chooseVersion(plan, static_cast<uint32_t>(side), 0);
}

// The classic file's form, which its readers have always been given.
RecordForm classicForm() {
    RecordForm form;
    form.fixedNameField = true;
    form.emptyAtPosition = true;
    form.shortSection = true;
    return form;
}

// Refuses what would make a file that readers reject, or make the filter
// read outside the host's row buffer: an empty image (readers refuse a width
// or height of 0), a row whose packed size a size entry might not hold, a
// row buffer shorter than a row, a missing palette where one is read.
int32_t planComposite(const SaveRequest* request, const Prepared& p, Plan& plan, RowForm& rows) {
    const BitmapHandle* bm = p.bitmap;
    if (bm == nullptr || p.row == nullptr) return RC_BAD_PARAMETER;
    if (bm->width <= 0 || bm->height <= 0) return RC_BAD_PARAMETER;
    if (int32_t rc = chooseClassicVersion(request, *bm, plan); rc != RC_SUCCESS) return rc;
    const int32_t bpp = request->bitsPerPixel;
    plan.width = static_cast<uint32_t>(bm->width);
    plan.height = static_cast<uint32_t>(bm->height);
    plan.depth = bpp == 1 ? 1 : 8;
    plan.compositeChannels = rows.channels = (bpp + 7) / 8;
    rows.height = bm->height;
    rows.planeRow = static_cast<int32_t>(plan.compositeRow());
    if (!packedRowsFit(static_cast<uint64_t>(rows.planeRow), plan.widths->rowCount)) return RC_BAD_PARAMETER;
    if (bm->bytesPerLine < rows.planeRow * rows.channels) return RC_BAD_PARAMETER;
    plan.mode = colorModeOf(bpp, bm);
    const bool readsPalette = plan.mode == kModeBitmap || plan.mode == kModeIndexed;
    if (readsPalette && p.palette == nullptr) return RC_BAD_PARAMETER;
    rows.invert = plan.mode == kModeBitmap && p.palette->entries[0].red != 255;
    rows.bottomUp = request->bitmap->orientation == kOrientationBottomUp;
    // The resolution as the host's bitmap has it, unchecked: whole pixels
    // per inch.
    plan.xResolution = bm->xResolution;
    plan.yResolution = bm->yResolution;
    plan.form = classicForm();
    plan.layerThreads = 1;
    return RC_SUCCESS;
}

// An indexed image's palette as colour-mode data: all reds, greens, blues.
int32_t planPalette(const SavePalette& palette, KrnBlock<>& block, Plan& plan) {
    if (!block.allocate(kPaletteBytes)) return RC_NO_MEMORY;
    for (int32_t k = 0; k < kPaletteEntries; ++k) {
        block[k] = palette.entries[k].red;
        block[kPaletteEntries + k] = palette.entries[k].green;
        block[2 * kPaletteEntries + k] = palette.entries[k].blue;
    }
    plan.colorModeData = block.get();
    plan.colorModeBytes = kPaletteBytes;
    return RC_SUCCESS;
}

// The host's rows as the composite's planes: one plane of one row a call,
// channel by channel, every row fetched once per channel (from the bottom
// when the host's rows go up).
class HostRows : public PlaneFeed {
public:
    HostRows(SaveRequest* request, const Prepared& p, const RowForm& form) : request_(request), p_(p), form_(form) {}
    int32_t fetch(int32_t plane, uint32_t y, uint8_t* out) override {
        const int32_t k = static_cast<int32_t>(y);
        const int32_t row = form_.bottomUp ? form_.height - 1 - k : k;
        const int32_t rc = request_->rowCallback(request_->bitmap, p_.bitmap, p_.row, row, 1, request_->flags,
                                                 request_->callbackData1, request_->callbackData2, p_.palette);
        if (rc != RC_SUCCESS) return rc;
        if (form_.invert) {
            for (int32_t x = 0; x < form_.planeRow; ++x) out[x] = static_cast<uint8_t>(~p_.row[x]);
        } else {
            gatherChannel(p_.row, form_.channels, plane, form_.planeRow, out);
        }
        return RC_SUCCESS;
    }

private:
    SaveRequest* request_;
    const Prepared& p_;
    const RowForm& form_;
};

// Layer refusals come after the head, before the section's first byte: a
// refused layered save leaves the head it has always left.
int32_t writeClassic(FileWriter& out, SaveRequest* request, const Prepared& p, Plan& plan, const RowForm& form) {
    ClassicLayers layers(request);
    int32_t rc = writeHead(out, plan);
    if (rc == RC_SUCCESS) rc = layers.describe(plan);
    if (rc == RC_SUCCESS) rc = writeLayerAndMask(out, plan);
    HostRows rows(request, p, form);
    if (rc == RC_SUCCESS) rc = writeComposite(out, plan, rows);
    return rc;
}

}  // namespace

int32_t saveImage(SaveRequest* request) {
    if (!validDepth(request->bitsPerPixel)) return RC_BAD_BITS_PER_PIXEL;
    if (request->bitmap == nullptr || request->prepareCallback == nullptr || request->rowCallback == nullptr ||
        request->releaseCallback == nullptr) {
        return RC_BAD_PARAMETER;
    }
    Prepared p;
    p.flagsCopy = request->flags;
    // Declared first so that it goes last: file closed, host released, then
    // the palette freed.
    KrnBlock<> palette;
    ScopeExit release([&] { request->releaseCallback(request->bitmap, &p.bitmap, &p.flagsCopy, &p.row, &p.palette); });
    int32_t rc = request->prepareCallback(request->bitmap, &p.bitmap, request->bitsPerPixel, &p.flagsCopy, &p.row, 1,
                                          request->callbackData1, request->callbackData2, &p.palette);
    if (rc < 1) return rc;
    Plan plan;
    RowForm form;
    rc = planComposite(request, p, plan, form);
    if (rc == RC_SUCCESS && plan.mode == kModeIndexed) rc = planPalette(*p.palette, palette, plan);
    if (rc != RC_SUCCESS) return rc;
    if (request->bitmap->bitsPerPixel == 24 && request->bitsPerPixel == 24) {
        request->flags |= PX_SAVE_FLAG_RGB_ORDER;
    }
    KrnFileGuard file(KrnOpenFile(request->fileName, kCreateAccess, kCreatePermission));
    if (!file.valid()) return RC_CREATE_FAILED;
    FileWriter out(file.get());
    rc = writeClassic(out, request, p, plan, form);
    if (rc != RC_SUCCESS) return rc;
    // Writes are buffered: a flush that fails on close is a failed save.
    return file.close() == RC_SUCCESS ? RC_SUCCESS : RC_WRITE_FAILED;
}

}  // namespace pxpsd

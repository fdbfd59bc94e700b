#include "save/save.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cstring>

#include "host/guards.h"
#include "psd/layout.h"
#include "psd/stream.h"
#include "save/encoder.h"
#include "save/plane_gather.h"
#include "save/row_packer.h"
#include "save/layer_section.h"

namespace pxpsd {

namespace {

// Opening truncates: an earlier, longer file at the same name must not keep
// its tail behind the new document.
constexpr int32_t kCreateAccess = KRN_O_CREAT | KRN_O_RDWR | KRN_O_TRUNC;
constexpr int32_t kCreatePermission = KRN_S_IWRITE;
constexpr int32_t kOrientationBottomUp = 4;
// One block: the resolution resource, with an empty name.
constexpr int32_t kResourceSectionLength =
    kResourceHeadBytes + kEmptyResourceName + kResourceSizeBytes + kResolutionDataSize;

// What the host's prepareCallback handed over; given back to releaseCallback.
struct Prepared {
    BitmapHandle* bitmap = nullptr;
    uint8_t* row = nullptr;
    SavePalette* palette = nullptr;
    int32_t flagsCopy = 0;
};

// Values derived once per save from the request and the prepared bitmap.
struct Layout {
    int32_t channels = 1;
    int16_t depth = 8;
    int16_t mode = kModeGrayscale;
    int32_t width = 0;
    int32_t height = 0;
    int32_t planeRow = 0;   // bytes of one plane row
    int32_t sourceRow = 0;  // bytes of one fetched row that are read
    bool invert = false;
    bool bottomUp = false;
    uint32_t packBytes = 0;
    uint16_t version = kVersion;
    const VersionWidths* widths = &kWidthsV1;
};

bool validDepth(int32_t bitsPerPixel) {
    return bitsPerPixel == 1 || bitsPerPixel == 8 || bitsPerPixel == 24;
}

int16_t colorModeOf(int32_t bitsPerPixel, const BitmapHandle* prepared) {
    if (bitsPerPixel == 1) return kModeBitmap;
    if (bitsPerPixel == 24) return kModeRgb;
    return KrnIsGrayscaleBitmap(prepared) == 1 ? kModeGrayscale : kModeIndexed;
}

// The packing buffer holds the worst case of one plane row and never less
// than twice that row, so that packRow's contract holds for any width.
uint32_t packBufferBytes(int32_t bitsPerPixel, int32_t width, int32_t planeRow) {
    int64_t bytes = bitsPerPixel == 1 ? (2 * int64_t{width} + 14) / 8 : 2 * int64_t{width};
    if (bytes < 2 * int64_t{planeRow}) bytes = 2 * int64_t{planeRow};
    return bytes < 1 ? 1u : static_cast<uint32_t>(bytes);
}

// Refuses what would make a file that readers reject, or make the filter
// read outside the host's row buffer: an empty image (readers refuse a width
// or height of 0), a row whose packed size a size entry might not hold, a
// row buffer shorter than a row, a missing palette where one is read.
// An image or layer longer than a version-1 side makes a version-2 file;
// version 2 has its own limit.
int32_t chooseVersion(const SaveRequest* request, const BitmapHandle& bm, Layout& out) {
    int32_t layerSide = 0;
    int32_t rc = largestLayerSide(request, layerSide);
    if (rc != RC_SUCCESS) return rc;
    const uint32_t side = static_cast<uint32_t>(std::max({bm.width, bm.height, layerSide}));
    if (side > kWidthsV2.maxSide) return RC_BAD_PARAMETER;
    const bool large = side > kWidthsV1.maxSide;
    out.version = large ? kVersionLarge : kVersion;
    out.widths = large ? &kWidthsV2 : &kWidthsV1;
    return RC_SUCCESS;
}

int32_t derive(const SaveRequest* request, const Prepared& p, Layout& out) {
    const BitmapHandle* bm = p.bitmap;
    if (bm == nullptr || p.row == nullptr) return RC_BAD_PARAMETER;
    if (bm->width <= 0 || bm->height <= 0) return RC_BAD_PARAMETER;
    if (int32_t rc = chooseVersion(request, *bm, out); rc != RC_SUCCESS) return rc;
    int32_t bpp = request->bitsPerPixel;
    out.channels = (bpp + 7) / 8;
    out.depth = bpp == 1 ? 1 : 8;
    out.width = bm->width;
    out.height = bm->height;
    out.planeRow = bpp == 1 ? static_cast<int32_t>(planeRowBytes(1, static_cast<uint32_t>(bm->width)))
                            : bm->width;
    if (out.widths->rowCount == kRowSizeEntryBytes && packedRowBound(out.planeRow) > kMaxPackedRow) {
        return RC_BAD_PARAMETER;
    }
    out.sourceRow = out.planeRow * out.channels;
    if (bm->bytesPerLine < out.sourceRow) return RC_BAD_PARAMETER;
    out.mode = colorModeOf(bpp, bm);
    bool readsPalette = out.mode == kModeBitmap || out.mode == kModeIndexed;
    if (readsPalette && p.palette == nullptr) return RC_BAD_PARAMETER;
    out.invert = out.mode == kModeBitmap && p.palette->entries[0].red != 255;
    out.bottomUp = request->bitmap->orientation == kOrientationBottomUp;
    out.packBytes = packBufferBytes(bpp, out.width, out.planeRow);
    return RC_SUCCESS;
}

int32_t writeHeader(FileWriter& out, const Layout& l) {
    FileHeader h{};
    std::memcpy(h.signature, kSignature, sizeof kSignature);
    h.version = l.version;
    h.channels = static_cast<int16_t>(l.channels);
    h.rows = static_cast<uint32_t>(l.height);
    h.columns = static_cast<uint32_t>(l.width);
    h.depth = l.depth;
    h.mode = l.mode;
    h.colorModeLength = l.mode == kModeIndexed ? kPaletteBytes : 0;
    uint8_t bytes[kHeaderAndLengthSize];
    encodeFileHeader(h, bytes);
    return out.write(bytes, sizeof bytes);
}

int32_t writePalette(FileWriter& out, const SavePalette& palette) {
    KrnBlock<> block;
    if (!block.allocate(kPaletteBytes)) return RC_NO_MEMORY;
    if (out.seek(kColorModeDataPos) != kColorModeDataPos) return RC_SEEK_FAILED;
    for (int32_t k = 0; k < kPaletteEntries; ++k) {
        block[k] = palette.entries[k].red;
        block[kPaletteEntries + k] = palette.entries[k].green;
        block[2 * kPaletteEntries + k] = palette.entries[k].blue;
    }
    return out.write(block.get(), kPaletteBytes);
}

int32_t writeResources(FileWriter& out, const BitmapHandle& prepared) {
    // Whole pixels per inch: the integer half of each 16.16 value, the
    // fraction left 0.
    uint8_t info[kResolutionDataSize] = {};
    storeU16(info + resolution::kHorizontal, static_cast<uint16_t>(prepared.xResolution));
    storeU16(info + resolution::kHorizontalUnit, kUnitInch);
    storeU16(info + resolution::kWidthUnit, kUnitInch);
    storeU16(info + resolution::kVertical, static_cast<uint16_t>(prepared.yResolution));
    storeU16(info + resolution::kVerticalUnit, kUnitInch);
    storeU16(info + resolution::kHeightUnit, kUnitInch);
    int32_t rc = out.writeU32(kResourceSectionLength);
    if (rc == RC_SUCCESS) rc = out.write(kResourceSignature, sizeof kResourceSignature);
    if (rc == RC_SUCCESS) rc = out.writeU16(kResolutionResourceId);
    if (rc == RC_SUCCESS) rc = out.writeU16(0);  // empty name, padded
    if (rc == RC_SUCCESS) rc = out.writeU32(kResolutionDataSize);
    if (rc == RC_SUCCESS) rc = out.write(info, sizeof info);
    return rc;
}

int32_t writeLayerAndMaskSection(FileWriter& out, const SaveRequest* request, const Layout& l) {
    if (request->layerCount != 0) return writeLayerSection(out, request, *l.widths);
    return out.writeLength(0, l.widths->sectionLength);
}

// Plane row c of the host's fetched row into dst, which may be the row
// itself.
void takePlaneRow(const uint8_t* row, const Layout& l, int32_t c, uint8_t* dst) {
    if (l.invert) {
        for (int32_t k = 0; k < l.planeRow; ++k) dst[k] = static_cast<uint8_t>(~row[k]);
        return;
    }
    gatherChannel(row, l.channels, c, l.planeRow, dst);
}

// Host rows in (one plane of one row a call, channel by channel), packed
// rows placed in the order of the size table.
class CompositeRowStream : public PackedRowStream {
public:
    CompositeRowStream(FileWriter& out, SaveRequest* request, const Prepared& p, const Layout& l, int64_t tablePos,
                       int64_t dataPos)
        : out_(out), request_(request), p_(p), l_(l), tablePos_(tablePos), dataPos_(dataPos) {}
    int32_t fetch(uint64_t index, uint8_t* row) override {
        const int32_t c = static_cast<int32_t>(index / static_cast<uint64_t>(l_.height));
        const int32_t y = static_cast<int32_t>(index % static_cast<uint64_t>(l_.height));
        const int32_t rc = fetchHostRow(y);
        if (rc == RC_SUCCESS) takePlaneRow(p_.row, l_, c, row);
        return rc;
    }
    int32_t put(uint64_t, const uint8_t* packed, int32_t size) override {
        return writePackedRow(out_, packed, size, tablePos_, dataPos_, l_.widths->rowCount);
    }
    // Row k of channel c (from the bottom when the host's rows go up) at
    // the front of the host's row buffer.
    int32_t fetchPlaneRow(int32_t c, int32_t k) {
        const int32_t rc = fetchHostRow(k);
        if (rc == RC_SUCCESS) takePlaneRow(p_.row, l_, c, p_.row);
        return rc;
    }

private:
    // Row k of the image in the host's row buffer, as the host gives it.
    int32_t fetchHostRow(int32_t k) {
        const int32_t y = l_.bottomUp ? l_.height - 1 - k : k;
        return request_->rowCallback(request_->bitmap, p_.bitmap, p_.row, y, 1, request_->flags,
                                     request_->callbackData1, request_->callbackData2, p_.palette);
    }

    FileWriter& out_;
    SaveRequest* request_;
    const Prepared& p_;
    const Layout& l_;
    int64_t tablePos_;
    int64_t dataPos_;
};

// The image data: compression code, then one size table for all plane rows
// (channel by channel) followed by the packed rows. Every row is fetched
// once per channel. With threads granted the rows are packed on workers;
// the host is still called on this thread, in the same order.
int32_t writeCompositeData(FileWriter& out, SaveRequest* request, const Prepared& p,
                           uint8_t* packed, const Layout& l) {
    int32_t rc = out.writeU16(kCompressionRle);
    if (rc != RC_SUCCESS) return rc;
    int64_t tablePos = out.tell();
    if (tablePos < 0) return RC_SEEK_FAILED;
    const int32_t entry = l.widths->rowCount;
    int64_t dataPos = tablePos + int64_t{entry} * l.channels * l.height;
    CompositeRowStream stream(out, request, p, l, tablePos, dataPos);
    const uint64_t rows = static_cast<uint64_t>(l.channels) * static_cast<uint64_t>(l.height);
    const int32_t threads = KrnGetThreadCount();
    if (packsInParallel(threads, rows, static_cast<uint64_t>(l.planeRow)))
        return packRowsInParallel(stream, rows, static_cast<uint64_t>(l.planeRow), threads);
    for (int32_t c = 0; c < l.channels; ++c) {
        for (int32_t k = 0; k < l.height; ++k) {
            rc = stream.fetchPlaneRow(c, k);
            if (rc != RC_SUCCESS) return rc;
            int32_t size = packRow(p.row, l.planeRow, packed);
            rc = stream.put(0, packed, size);
            if (rc != RC_SUCCESS) return rc;
        }
    }
    return RC_SUCCESS;
}

int32_t writeDocument(FileWriter& out, SaveRequest* request, const Prepared& p, uint8_t* packed,
                      const Layout& l) {
    int32_t rc = writeHeader(out, l);
    if (rc == RC_SUCCESS && l.mode == kModeIndexed) rc = writePalette(out, *p.palette);
    if (rc == RC_SUCCESS) rc = writeResources(out, *p.bitmap);
    if (rc == RC_SUCCESS) rc = writeLayerAndMaskSection(out, request, l);
    if (rc == RC_SUCCESS) rc = writeCompositeData(out, request, p, packed, l);
    return rc;
}

}  // namespace

int32_t saveImage(SaveRequest* request) {
    if (!validDepth(request->bitsPerPixel)) return RC_BAD_BITS_PER_PIXEL;
    if (request->bitmap == nullptr || request->prepareCallback == nullptr ||
        request->rowCallback == nullptr || request->releaseCallback == nullptr) {
        return RC_BAD_PARAMETER;
    }
    Prepared p;
    p.flagsCopy = request->flags;
    // Declared first so that it goes last: file closed, host released, then
    // the packing buffer freed.
    KrnBlock<> packed;
    ScopeExit release([&] {
        request->releaseCallback(request->bitmap, &p.bitmap, &p.flagsCopy, &p.row, &p.palette);
    });
    int32_t rc = request->prepareCallback(request->bitmap, &p.bitmap, request->bitsPerPixel,
                                          &p.flagsCopy, &p.row, 1, request->callbackData1,
                                          request->callbackData2, &p.palette);
    if (rc < 1) return rc;
    Layout l;
    rc = derive(request, p, l);
    if (rc != RC_SUCCESS) return rc;
    if (request->bitmap->bitsPerPixel == 24 && request->bitsPerPixel == 24) {
        request->flags |= PX_SAVE_FLAG_RGB_ORDER;
    }
    if (!packed.allocate(l.packBytes)) return RC_NO_MEMORY;
    KrnFileGuard file(KrnOpenFile(request->fileName, kCreateAccess, kCreatePermission));
    if (!file.valid()) return RC_CREATE_FAILED;
    FileWriter out(file.get());
    rc = writeDocument(out, request, p, packed.get(), l);
    if (rc != RC_SUCCESS) return rc;
    // Writes are buffered: a flush that fails on close is a failed save.
    return file.close() == RC_SUCCESS ? RC_SUCCESS : RC_WRITE_FAILED;
}

}  // namespace pxpsd

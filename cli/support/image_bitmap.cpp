#include "support/image_bitmap.h"

#include "support/failure.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace pxcli {
namespace {

void packBits(const std::vector<uint8_t>& indices, std::vector<uint8_t>& packed) {
    std::fill(packed.begin(), packed.end(), 0);
    for (size_t x = 0; x < indices.size(); ++x)
        if (indices[x] & 1) packed[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
}

void setPalette(KernelBitmap& bitmap, const ImageSource& source, const std::string& path) {
    int32_t rc = RC_SUCCESS;
    if (source.kind == SourceKind::Grey) rc = KrnSetGrayPalette(bitmap.get());
    else if (source.kind != SourceKind::Rgb)
        rc = KrnSetBitmapPalette(bitmap.get(), source.palette.data(), static_cast<int32_t>(source.palette.size()));
    if (rc != RC_SUCCESS) throw Failure(path, "the kernel refused the palette", rc);
}

void putRow(KernelBitmap& bitmap, const std::vector<uint8_t>& bytes, uint32_t y, const std::string& path) {
    int32_t n = static_cast<int32_t>(bytes.size());
    if (KrnPutBitmapRowPart(bitmap.get(), bytes.data(), static_cast<int32_t>(y), 0, n) != n)
        throw Failure(path, "the kernel did not take row " + std::to_string(y), RC_FAILURE);
}

}  // namespace

int32_t depthOf(SourceKind kind) {
    switch (kind) {
        case SourceKind::Bilevel: return 1;
        case SourceKind::Grey:
        case SourceKind::Indexed: return 8;
        case SourceKind::Rgb: return 24;
    }
    return 24;
}

void checkImageSize(const ImageSource& source, const std::string& path) {
    constexpr uint32_t kMax = uint32_t(std::numeric_limits<int32_t>::max());
    if (source.width > kMax || source.height > kMax) throw Failure(path, "image too large", RC_UNSUPPORTED_IMAGE);
}

void describeBitmap(const ImageSource& source, KernelBitmap& bitmap, const std::string& path) {
    setPalette(bitmap, source, path);
}

void fillBitmap(ImageSource& source, KernelBitmap& bitmap, const std::string& path, KernelBitmap* alpha) {
    bitmap.allocate(path);
    setPalette(bitmap, source, path);
    const bool keepAlpha = alpha && source.hasAlpha;
    if (keepAlpha) {
        alpha->allocate(path);
        if (KrnSetGrayPalette(alpha->get()) != RC_SUCCESS)
            throw Failure(path, "the kernel refused the palette", RC_NO_MEMORY);
    }
    std::vector<uint8_t> row(source.rowBytes());
    std::vector<uint8_t> packed((size_t(source.width) + 7) / 8);
    std::vector<uint8_t> alphaRow(keepAlpha ? size_t(source.width) : 0);
    const bool bilevel = source.kind == SourceKind::Bilevel;
    for (uint32_t y = 0; y < source.height; ++y) {
        source.readRow(row.data(), keepAlpha ? alphaRow.data() : nullptr);
        if (bilevel) packBits(row, packed);
        putRow(bitmap, bilevel ? packed : row, y, path);
        if (keepAlpha) putRow(*alpha, alphaRow, y, path);
    }
}

}  // namespace pxcli

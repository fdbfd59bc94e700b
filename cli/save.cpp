#include "save.h"

#include "failure.h"
#include "host.h"
#include "image_source.h"
#include "png_io.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>
#include <exception>
#include <limits>
#include <vector>

namespace pxcli {
namespace {

int32_t depthOf(SourceKind kind) {
    switch (kind) {
        case SourceKind::Bilevel: return 1;
        case SourceKind::Grey:
        case SourceKind::Indexed: return 8;
        case SourceKind::Rgb: return 24;
    }
    return 24;
}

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

// Reads the whole input into kernel bitmap storage, which is what the
// module's save is written from.
void fillBitmap(ImageSource& source, KernelBitmap& bitmap, const std::string& path) {
    std::vector<uint8_t> row(source.rowBytes());
    std::vector<uint8_t> packed((size_t(source.width) + 7) / 8);
    const bool bilevel = source.kind == SourceKind::Bilevel;
    for (uint32_t y = 0; y < source.height; ++y) {
        source.readRow(row.data());
        if (bilevel) packBits(row, packed);
        const std::vector<uint8_t>& bytes = bilevel ? packed : row;
        int32_t n = static_cast<int32_t>(bytes.size());
        if (KrnPutBitmapRowPart(bitmap.get(), bytes.data(), static_cast<int32_t>(y), 0, n) != n)
            throw Failure(path, "the kernel did not take row " + std::to_string(y), RC_FAILURE);
    }
}

// A bitmap the prepare callback made by conversion; freed by release.
struct Converted {
    BitmapHandle bitmap{};
    bool live = false;
    void reset() {
        if (live) KrnFreeBitmap(&bitmap);
        live = false;
    }
    ~Converted() { reset(); }
};

struct SaveSession;

// The palette record handed to the module, with a way back to its session:
// the release callback gets no callback data, only the record's address.
struct PaletteBlock {
    SavePalette record;
    SaveSession* owner;
};

// The host side of one fltSave call, reached through callbackData1.
struct SaveSession {
    std::string path;
    int32_t xDpi = 72, yDpi = 72;
    Converted converted;
    BitmapHandle* prepared = nullptr;
    std::vector<uint8_t> rowBuffer;
    PaletteBlock palette{};
    std::exception_ptr error;

    void prepare(BitmapHandle* source, int32_t bitsPerPixel) {
        prepared = source;
        if (source->bitsPerPixel != bitsPerPixel) {
            converted.reset();
            int32_t rc = KrnCopyBitmap(&converted.bitmap, source, PX_BITMAP_STRUCT_SIZE);
            converted.live = rc == RC_SUCCESS;
            if (rc == RC_SUCCESS)
                rc = KrnConvertBitmap(&converted.bitmap, &converted.bitmap, PX_BITMAP_STRUCT_SIZE, bitsPerPixel, 0,
                                      0, 0, 0, 0, 0);
            if (rc != RC_SUCCESS)
                throw Failure(path, "the kernel cannot convert the image to " + std::to_string(bitsPerPixel) +
                                        " bits per pixel", rc);
            prepared = &converted.bitmap;
        }
        prepared->xResolution = xDpi;
        prepared->yResolution = yDpi;
        rowBuffer.assign(size_t(prepared->bytesPerLine > 0 ? prepared->bytesPerLine : 0), 0);
        std::memset(&palette.record, 0, sizeof palette.record);
        palette.owner = this;
        int32_t colors = prepared->colors > 256 ? 256 : prepared->colors;
        if (prepared->palette && colors > 0)
            std::memcpy(palette.record.entries, prepared->palette, size_t(colors) * sizeof(PaletteEntry));
    }

    void fetch(int32_t rowIndex) {
        if (!prepared || rowIndex < 0 || rowIndex >= prepared->height)
            throw Failure(path, "the module asked for row " + std::to_string(rowIndex), RC_FAILURE);
        int32_t n = static_cast<int32_t>(rowBuffer.size());
        if (KrnGetBitmapRow(prepared, rowBuffer.data(), rowIndex, n) != n)
            throw Failure(path, "the kernel did not give row " + std::to_string(rowIndex), RC_READ_FAILED);
    }

    void release() {
        converted.reset();
        prepared = nullptr;
        rowBuffer = {};
    }

    // A callback's failing result; never 1 and never above, which the
    // module would take for success.
    int32_t fail() {
        error = std::current_exception();
        try {
            throw;
        } catch (const Failure& f) {
            return f.code() < RC_SUCCESS ? f.code() : RC_FAILURE;
        } catch (...) {
            return RC_FAILURE;
        }
    }
};

int32_t onPrepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel, int32_t*, uint8_t** rowBuffer,
                  int32_t, void* data1, void*, SavePalette** palette) {
    auto& s = *static_cast<SaveSession*>(data1);
    try {
        s.prepare(bitmap, bitsPerPixel);
        *prepared = s.prepared;
        *rowBuffer = s.rowBuffer.data();
        *palette = &s.palette.record;
        return RC_SUCCESS;
    } catch (...) {
        return s.fail();
    }
}

int32_t onRow(BitmapHandle*, BitmapHandle*, uint8_t*, int32_t rowIndex, int32_t, int32_t, void* data1, void*,
              SavePalette*) {
    auto& s = *static_cast<SaveSession*>(data1);
    try {
        s.fetch(rowIndex);
        return RC_SUCCESS;
    } catch (...) {
        return s.fail();
    }
}

int32_t onRelease(BitmapHandle*, BitmapHandle** prepared, int32_t*, uint8_t** rowBuffer, SavePalette** palette) {
    if (palette && *palette) reinterpret_cast<PaletteBlock*>(*palette)->owner->release();
    if (prepared) *prepared = nullptr;
    if (rowBuffer) *rowBuffer = nullptr;
    if (palette) *palette = nullptr;
    return RC_SUCCESS;
}

}  // namespace

int runSave(const SaveOptions& o) {
    if (sameFile(o.in, o.out)) throw Failure(o.out, "is the file being saved", RC_CREATE_FAILED);
    std::unique_ptr<ImageSource> source = openImageSource(o.in);
    if (source->alphaDropped) printWarning(o.in, "the alpha channel is dropped from the composite");
    constexpr uint32_t kMax = uint32_t(std::numeric_limits<int32_t>::max());
    if (source->width > kMax || source->height > kMax)
        throw Failure(o.in, "image too large", RC_UNSUPPORTED_IMAGE);

    KernelBitmap bitmap(o.in, int32_t(source->width), int32_t(source->height), depthOf(source->kind));
    bitmap.allocate(o.in);
    setPalette(bitmap, *source, o.in);
    fillBitmap(*source, bitmap, o.in);

    FilterModule module;
    // Creating the output here reports an unwritable path before any work, and
    // the guard removes the file again if the save fails.
    createOutputFile(o.out).reset();
    OutputGuard guard(o.out);

    SaveSession session;
    session.path = o.in;
    session.xDpi = source->xDpi;
    session.yDpi = source->yDpi;
    SaveRequest request{};
    request.fileName = o.out.c_str();
    request.bitmap = bitmap.get();
    request.bitsPerPixel = o.bitsPerPixel.value_or(depthOf(source->kind));
    request.callbackData1 = &session;
    request.prepareCallback = onPrepare;
    request.rowCallback = onRow;
    request.releaseCallback = onRelease;
    int32_t rc = module.save(&request);
    if (session.error) std::rethrow_exception(session.error);
    if (rc != RC_SUCCESS) throw Failure(o.out, resultText(rc), rc);
    guard.keep();
    return 0;
}

}  // namespace pxcli

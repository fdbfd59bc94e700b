#include "save.h"

#include "failure.h"
#include "host.h"
#include "image_bitmap.h"
#include "image_source.h"
#include "layer_save.h"
#include "png_io.h"
#include "psd/layout.h"
#include "progress.h"
#include "staging.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace pxcli {
namespace {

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
    Progress* progress = nullptr;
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
        if (progress) progress->update(uint64_t(rowIndex) + 1);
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

std::unique_ptr<ImageSource> openComposite(const SaveDocument& d) {
    std::unique_ptr<ImageSource> source = openImageSource(d.in);
    if (source->alphaDropped) printWarning(d.in, "the alpha channel is dropped from the composite");
    checkImageSize(*source, d.in);
    if (d.canvas && (int64_t(source->width) != d.canvas->first || int64_t(source->height) != d.canvas->second))
        throw Failure(d.in,
                      "is " + std::to_string(source->width) + "x" + std::to_string(source->height) + ", the canvas " +
                          std::to_string(d.canvas->first) + "x" + std::to_string(d.canvas->second),
                      RC_BAD_PARAMETER);
    return source;
}

// The layer writer takes 8 or 24 bits; a grey composite keeps grey layers
// when the caller asks it to.
int32_t depthToWrite(const SaveDocument& d, SourceKind composite) {
    if (!d.layers) return d.bitsPerPixel.value_or(depthOf(composite));
    const bool grey = d.greyFollowsComposite && composite == SourceKind::Grey;
    return d.bitsPerPixel.value_or(grey ? 8 : 24);
}

// Sides past a version-1 file's make a version-2 file, which has a limit
// of its own.
void checkSize(const ImageSource& source, const std::string& name) {
    const uint32_t most = pxpsd::kWidthsV2.maxSide;
    if (source.width <= most && source.height <= most) return;
    throw Failure(name,
                  "is " + std::to_string(source.width) + "x" + std::to_string(source.height) +
                      " pixels; a PSD file holds at most " + std::to_string(most) + " pixels a side",
                  RC_BAD_PARAMETER);
}

// The module's result, with the system's reason when a file operation failed.
std::string saveFailureText(int32_t rc, int savedErrno) {
    std::string text = resultText(rc);
    const bool fileOperation = rc == RC_WRITE_FAILED || rc == RC_CREATE_FAILED || rc == RC_OPEN_FAILED ||
                               rc == RC_SEEK_FAILED;
    if (fileOperation && savedErrno != 0) text += ": " + std::string(std::strerror(savedErrno));
    return text;
}

}  // namespace

int saveDocument(const SaveDocument& d) {
    if (d.out != "-" && sameFile(d.in, d.out)) throw Failure(d.out, "is the file being saved", RC_CREATE_FAILED);
    std::unique_ptr<ImageSource> source = openComposite(d);
    const int32_t bitsPerPixel = depthToWrite(d, source->kind);
    checkSize(*source, d.inName.empty() ? d.in : d.inName);
    KernelBitmap bitmap(d.in, int32_t(source->width), int32_t(source->height), depthOf(source->kind));
    fillBitmap(*source, bitmap, d.in);
    if (d.layers) d.layers->build(bitsPerPixel);

    FilterModule module;
    // Made before any work: an output that cannot be written is reported at
    // once, and what was there stays until the new file is complete.
    StagedOutput staged(d.out);
    Progress progress(d.progress, "saving " + d.out, uint64_t(source->height));

    SaveSession session;
    session.path = d.in;
    session.progress = &progress;
    session.xDpi = d.xDpi.value_or(source->xDpi);
    session.yDpi = d.yDpi.value_or(source->yDpi);
    SaveRequest request{};
    request.fileName = staged.path().c_str();
    request.bitmap = bitmap.get();
    request.bitsPerPixel = bitsPerPixel;
    request.callbackData1 = &session;
    request.prepareCallback = onPrepare;
    request.rowCallback = onRow;
    request.releaseCallback = onRelease;
    if (d.layers) d.layers->attach(request);
    errno = 0;
    int32_t rc = module.save(&request);
    const int savedErrno = errno;
    if (session.error) std::rethrow_exception(session.error);
    if (rc != RC_SUCCESS) throw Failure(d.out, saveFailureText(rc, savedErrno), rc);
    staged.commit();
    progress.finish();
    return 0;
}

int runSave(const SaveOptions& o) {
    if (!o.fromLayers.empty()) return runSaveFromLayers(o);
    LayerSet layers;
    for (const LayerOption& layer : o.layers) {
        LayerSettings fields;
        fields.name = layer.name;
        fields.left = layer.left;
        fields.top = layer.top;
        layers.addImage(layer.image, fields);
    }
    InputFile input(o.in);
    SaveDocument d;
    d.in = input.path();
    d.inName = input.name() == "-" ? "standard input" : input.name();
    d.out = o.out;
    d.bitsPerPixel = o.bitsPerPixel;
    d.layers = o.layers.empty() ? nullptr : &layers;
    d.progress = o.progress;
    try {
        return saveDocument(d);
    } catch (const Failure& f) {
        throw input.named(f);
    }
}

}  // namespace pxcli

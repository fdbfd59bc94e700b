#include "load.h"

#include "failure.h"
#include "host.h"
#include "info.h"
#include "progress.h"
#include "psd_header.h"
#include "sink.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace pxcli {
namespace {

// What the row callback works with; it lives on the command's stack for the
// length of one fltLoad call.
struct LoadSession {
    std::string source;
    RowSink* sink = nullptr;
    const PixelForm* form = nullptr;  // null: rows go out as delivered
    uint32_t width = 0;
    int32_t height = 0;
    int32_t nextRow = 0;
    bool begun = false;
    std::vector<uint8_t> compacted;
    Progress* progress = nullptr;
    std::exception_ptr error;

    // Drops the bytes of each delivered pixel that the form does not keep.
    const uint8_t* adapt(const uint8_t* row) {
        if (!form || form->sampleBits == 1 || form->deliveredStride == form->keptBytes) return row;
        const size_t stride = size_t(form->deliveredStride), kept = size_t(form->keptBytes);
        compacted.resize(size_t(width) * kept);
        for (size_t x = 0; x < width; ++x) std::memcpy(&compacted[x * kept], row + x * stride, kept);
        return compacted.data();
    }
};

std::vector<PaletteEntry> paletteOf(const BitmapHandle* bitmap) {
    if (!bitmap->palette || bitmap->colors <= 0) return {};
    size_t count = bitmap->colors > 256 ? 256 : size_t(bitmap->colors);
    return std::vector<PaletteEntry>(bitmap->palette, bitmap->palette + count);
}

void takeRow(LoadSession& s, BitmapHandle* bitmap, const uint8_t* row, int32_t rowIndex) {
    if (!row || rowIndex != s.nextRow || rowIndex >= s.height)
        throw Failure(s.source, "row " + std::to_string(rowIndex) + " arrived out of order", RC_FAILURE);
    if (!s.begun) {
        s.sink->begin(paletteOf(bitmap));
        s.begun = true;
    }
    s.sink->row(s.adapt(row));
    ++s.nextRow;
    s.progress->update(uint64_t(s.nextRow));
}

int32_t onRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t, int32_t rowIndex, int32_t, int32_t) {
    auto& s = *static_cast<LoadSession*>(context);
    // Nothing may unwind into the module: the failure is kept and the load
    // is stopped with a code.
    try {
        takeRow(s, bitmap, row, rowIndex);
        return RC_SUCCESS;
    } catch (const Failure& f) {
        s.error = std::current_exception();
        return f.code() == RC_SUCCESS ? RC_FAILURE : f.code();
    } catch (...) {
        s.error = std::current_exception();
        return RC_FAILURE;
    }
}

int32_t required(const ReportedInfo& r, int32_t FileInfo::*member, const std::string& path, const char* name) {
    std::optional<int64_t> v = r.field(member);
    if (!v) throw Failure(path, std::string("the module did not report the ") + name, RC_FAILURE);
    return static_cast<int32_t>(*v);
}

}  // namespace

int runLoad(const LoadOptions& o) {
    const OutputKind kind = outputKind(o.out);
    const bool asDelivered = kind == OutputKind::Raw || kind == OutputKind::Null;
    if (o.bitsPerPixel && !asDelivered) throw UsageError("--bpp applies to .raw and null: outputs only");

    FilterModule module;
    ReportedInfo reported;
    {
        KernelFile file = KernelFile::openForReading(o.file);
        reported = queryInfo(module, file, std::nullopt, nullptr, nullptr);
    }
    if (reported.result != RC_SUCCESS) throw Failure(o.file, resultText(reported.result), reported.result);

    ImageShape shape;
    shape.source = o.file;
    int32_t width = required(reported, &FileInfo::width, o.file, "width");
    int32_t height = required(reported, &FileInfo::height, o.file, "height");
    int32_t bpp = required(reported, &FileInfo::bitsPerPixel, o.file, "bits per pixel");
    shape.width = width < 0 ? 0 : uint32_t(width);
    shape.height = height < 0 ? 0 : uint32_t(height);
    shape.xDpi = static_cast<int32_t>(reported.field(&FileInfo::xResolution).value_or(0));
    shape.yDpi = static_cast<int32_t>(reported.field(&FileInfo::yResolution).value_or(0));
    if (asDelivered) {
        bpp = o.bitsPerPixel.value_or(bpp);
    } else {
        shape.form = chooseImageForm(o.file, readPsdHeader(o.file));
        bpp = shape.form.targetBpp;
    }

    KernelBitmap target(o.file, width, height, bpp);
    OutputGuard guard(kind == OutputKind::Null ? std::string() : o.out);
    std::unique_ptr<RowSink> sink = makeSink(kind, o.out, shape, (uint64_t(shape.width) * uint64_t(bpp) + 7) / 8);
    Progress progress(o.progress, "loading " + o.file, shape.height);

    LoadSession session;
    session.source = o.file;
    session.sink = sink.get();
    session.form = asDelivered ? nullptr : &shape.form;
    session.width = shape.width;
    session.height = height;
    session.progress = &progress;

    LoadRequest request{};
    request.fileName = o.file.c_str();
    request.bitmap = target.get();
    request.rowCallback = onRow;
    request.callbackContext = &session;
    int32_t rc = module.load(&request);
    if (session.error) std::rethrow_exception(session.error);
    if (rc != RC_SUCCESS) throw Failure(o.file, resultText(rc), rc);
    if (session.nextRow != height)
        throw Failure(o.file,
                      "the module delivered " + std::to_string(session.nextRow) + " of " +
                          std::to_string(height) + " rows",
                      RC_FAILURE);
    if (!session.begun) sink->begin({});
    sink->finish();
    sink.reset();
    progress.finish();
    guard.keep();
    return 0;
}

}  // namespace pxcli

#include "load.h"

#include "failure.h"
#include "host.h"
#include "info.h"
#include "layer_load.h"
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

// What fltInfo and the header say the load will produce.
struct LoadPlan {
    ImageShape shape;
    int32_t width = 0, height = 0, bitsPerPixel = 0;
    bool asDelivered = false;
};

LoadPlan planLoad(const FilterModule& module, const LoadOptions& o, OutputKind kind) {
    ReportedInfo reported;
    {
        KernelFile file = KernelFile::openForReading(o.file);
        reported = queryInfo(module, file, std::nullopt, nullptr, nullptr);
    }
    if (reported.result != RC_SUCCESS) throw Failure(o.file, resultText(reported.result), reported.result);
    LoadPlan p;
    p.asDelivered = kind == OutputKind::Raw || kind == OutputKind::Null;
    p.width = required(reported, &FileInfo::width, o.file, "width");
    p.height = required(reported, &FileInfo::height, o.file, "height");
    p.bitsPerPixel = required(reported, &FileInfo::bitsPerPixel, o.file, "bits per pixel");
    p.shape.source = o.file;
    p.shape.width = p.width < 0 ? 0 : uint32_t(p.width);
    p.shape.height = p.height < 0 ? 0 : uint32_t(p.height);
    p.shape.xDpi = static_cast<int32_t>(reported.field(&FileInfo::xResolution).value_or(0));
    p.shape.yDpi = static_cast<int32_t>(reported.field(&FileInfo::yResolution).value_or(0));
    p.shape.pngLevel = o.pngLevel.value_or(-1);
    if (p.asDelivered) {
        p.bitsPerPixel = o.bitsPerPixel.value_or(p.bitsPerPixel);
    } else {
        p.shape.form = chooseImageForm(o.file, readPsdHeader(o.file));
        p.bitsPerPixel = p.shape.form.targetBpp;
    }
    return p;
}

void streamLoad(const FilterModule& module, const LoadOptions& o, OutputKind kind, const LoadPlan& p) {
    KernelBitmap target(o.file, p.width, p.height, p.bitsPerPixel);
    OutputGuard guard(kind == OutputKind::Null ? std::string() : o.out);
    uint64_t rawRowBytes = (uint64_t(p.shape.width) * uint64_t(p.bitsPerPixel) + 7) / 8;
    std::unique_ptr<RowSink> sink = makeSink(kind, o.out, p.shape, rawRowBytes);
    Progress progress(o.progress, "loading " + o.file, p.shape.height);

    // Rows of no bytes carry nothing: the output is empty whatever height the
    // file declares, and taking up to 2^31 empty rows would only cost time.
    if (p.asDelivered && rawRowBytes == 0) {
        sink->begin({});
        sink->finish();
        sink.reset();
        guard.keep();
        return;
    }

    LoadSession session;
    session.source = o.file;
    session.sink = sink.get();
    session.form = p.asDelivered ? nullptr : &p.shape.form;
    session.width = p.shape.width;
    session.height = p.height;
    session.progress = &progress;

    LoadRequest request{};
    request.fileName = o.file.c_str();
    request.bitmap = target.get();
    request.rowCallback = onRow;
    request.callbackContext = &session;
    int32_t rc = module.load(&request);
    if (session.error) std::rethrow_exception(session.error);
    if (rc != RC_SUCCESS) throw Failure(o.file, resultText(rc), rc);
    if (session.nextRow != p.height)
        throw Failure(o.file,
                      "the module delivered " + std::to_string(session.nextRow) + " of " +
                          std::to_string(p.height) + " rows",
                      RC_FAILURE);
    if (!session.begun) sink->begin({});
    sink->finish();
    sink.reset();
    progress.finish();
    guard.keep();
}

}  // namespace

void loadComposite(const FilterModule& module, const LoadOptions& o) {
    const OutputKind kind = outputKind(o.out);
    LoadPlan plan = planLoad(module, o, kind);
    if (kind != OutputKind::Null && sameFile(o.file, o.out))
        throw Failure(o.out, "is the file being loaded", RC_CREATE_FAILED);
    streamLoad(module, o, kind, plan);
}

int runLoad(const LoadOptions& o) {
    const OutputKind kind = outputKind(o.out);
    if (o.bitsPerPixel && kind != OutputKind::Raw && kind != OutputKind::Null)
        throw UsageError("--bpp applies to .raw and null: outputs only");
    if (o.pngLevel && kind != OutputKind::Png) throw UsageError("--png-level applies to .png outputs only");
    FilterModule module;
    if (o.layer) return runLayerLoad(module, o);
    loadComposite(module, o);
    return 0;
}

}  // namespace pxcli

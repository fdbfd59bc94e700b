#include "robust_harness.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace robust {

namespace {

constexpr int32_t kAcceptedBits[] = {1, 4, 8, 16, 24, 32, 48};
// Forms larger than this are loaded at a small form instead, so that a
// header that claims 2^31 rows without stored bytes does not run for ever.
constexpr int64_t kMaxFormBytes = int64_t{64} << 20;
constexpr int32_t kMaxFormRows = 4096;

struct Host {
    const BitmapHandle* bitmap = nullptr;
    int32_t height = 0;  // rows the target asks for; a layer may deliver fewer
    bool layer = false;
    int32_t stopRow = -1;
    int32_t next = 0;
    bool stopped = false;  // the callback returned a failure
    std::string problem;
    uint32_t checksum = 0;
};

void note(Host& h, const std::string& what) {
    if (h.problem.empty()) h.problem = what + " (row " + std::to_string(h.next) + ")";
}

int32_t takeRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                int32_t flags) {
    Host& h = *static_cast<Host*>(context);
    if (h.stopped) note(h, "a row after the callback failed");
    if (bitmap != h.bitmap) note(h, "another bitmap");
    if (row == nullptr) note(h, "no row buffer");
    if (rowCount != 1 || flags != 0x5a) note(h, "rowCount or flags changed");
    if (rowIndex != h.next) note(h, "row " + std::to_string(rowIndex) + " out of order");
    if (!h.layer && rowIndex >= h.height) note(h, "a row past the target's height");
    if ((rowFlags & PX_ROW_ALWAYS) != PX_ROW_ALWAYS || ((rowFlags & PX_ROW_FIRST) != 0) != (rowIndex == 0))
        note(h, "row flags " + std::to_string(rowFlags));
    if (!h.layer && ((rowFlags & PX_ROW_LAST) != 0) != (rowIndex == h.height - 1))
        note(h, "last-row flag " + std::to_string(rowFlags));
    // Every byte a host may read: a short buffer shows under the sanitizer.
    if (row != nullptr && bitmap != nullptr) {
        volatile const uint8_t* bytes = row;
        for (int32_t i = 0; i < bitmap->bytesPerLine; ++i) h.checksum += bytes[i];
    }
    h.next = rowIndex + 1;
    if (rowIndex == h.stopRow) {
        h.stopped = true;
        return kHostStop;
    }
    return RC_SUCCESS;
}

// What every call must leave as it found.
struct Balance {
    int64_t blocks = KrnTestLiveAllocations();
    int64_t bytes = KrnTestLiveBytes();
    int32_t files = KrnTestOpenFiles();
    std::string check() const {
        std::ostringstream s;
        if (KrnTestLiveAllocations() != blocks)
            s << KrnTestLiveAllocations() - blocks << " blocks (" << KrnTestLiveBytes() - bytes << " bytes) left; ";
        if (KrnTestOpenFiles() != files) s << KrnTestOpenFiles() - files << " files left open; ";
        return s.str();
    }
};

void addProblem(Outcome& out, const std::string& what) {
    if (!what.empty() && out.problem.empty()) out.problem = what;
}

Outcome runLoad(const std::string& path, const BitmapHandle& form, LayerInfo* layer, int32_t index, int32_t stopRow) {
    Outcome out;
    BitmapHandle bitmap = form;
    Host host;
    host.bitmap = &bitmap;
    host.height = form.height;
    host.layer = layer != nullptr;
    host.stopRow = stopRow;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    request.flags = 0x5a;
    request.callbackContext = &host;
    request.layerIndex = index;
    request.layerInfo = layer;
    out.result = fltLoad(&request);
    out.rows = host.next;
    addProblem(out, host.problem);
    if (!knownResult(out.result) && out.result != kHostStop)
        addProblem(out, "result " + std::to_string(out.result) + " is not a result code");
    if (out.result == kHostStop && out.rows != stopRow + 1) addProblem(out, "the host's stop was not the end");
    if (!layer && out.result == RC_SUCCESS && out.rows != form.height)
        addProblem(out, "success after " + std::to_string(out.rows) + " of " + std::to_string(form.height) + " rows");
    // A composite load releases the target's palette on every path; a layer
    // load that ends before decoding leaves it to the host, which frees it.
    if (!layer && (bitmap.palette != nullptr || (bitmap.flags & PX_BITMAP_OWNS_STORAGE)))
        addProblem(out, "the target bitmap keeps storage");
    if (layer) KrnFreeBitmap(&bitmap);
    return out;
}

bool accepted(int32_t bits) {
    return std::find(std::begin(kAcceptedBits), std::end(kAcceptedBits), bits) != std::end(kAcceptedBits);
}

}  // namespace

BitmapHandle reportedForm(const Outcome& info) {
    const FileInfo& fi = info.info;
    if (info.result != RC_SUCCESS || !accepted(fi.bitsPerPixel) || fi.width < 0 || fi.height < 0)
        return target(4, 4, 24);
    const int32_t rows = std::min(fi.height, kMaxFormRows);
    const int64_t bytes = int64_t{KrnBytesPerLine(fi.width, fi.bitsPerPixel)} * std::max(rows, 1);
    if (bytes > kMaxFormBytes || (fi.width > 0 && KrnBytesPerLine(fi.width, fi.bitsPerPixel) == 0))
        return target(4, 4, 24);
    return target(fi.width, rows, fi.bitsPerPixel);
}

namespace {

std::string where(const char* call, const std::string& extra, const Outcome& o) {
    return std::string(call) + extra + ": " + o.problem + " [result " + std::to_string(o.result) + "]";
}

}  // namespace

bool knownResult(int32_t rc) {
    switch (rc) {
        case RC_SUCCESS:
        case RC_FAILURE:
        case RC_NO_MEMORY:
        case RC_SEEK_FAILED:
        case RC_WRITE_FAILED:
        case RC_READ_FAILED:
        case RC_BAD_FILENAME:
        case RC_BAD_FORMAT:
        case RC_OPEN_FAILED:
        case RC_UNSUPPORTED_IMAGE:
        case RC_BAD_PARAMETER:
        case RC_CREATE_FAILED:
        case RC_BAD_COMPRESSION:
        case RC_BAD_BITS_PER_PIXEL:
        case RC_LAYER_INDEX: return true;
        default: return false;
    }
}

BitmapHandle target(int32_t width, int32_t height, int32_t bitsPerPixel) {
    BitmapHandle b;
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    if (KrnInitBitmap(&b, PX_BITMAP_STRUCT_SIZE, width, height, bitsPerPixel) != RC_SUCCESS) {
        b.structSize = PX_BITMAP_STRUCT_SIZE;
        b.width = width;
        b.height = height;
        b.bitsPerPixel = bitsPerPixel;
    }
    return b;
}

Outcome info(const std::string& path, std::optional<int32_t> layer) {
    Outcome out;
    Balance balance;
    int32_t handle = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    if (handle < 0) {
        out.problem = "cannot open " + path;
        return out;
    }
    LayerInfo layerInfo;
    std::memset(static_cast<void*>(&layerInfo), 0xA5, sizeof layerInfo);
    LoadRequest options;
    std::memset(static_cast<void*>(&options), 0xA5, sizeof options);
    std::memset(static_cast<void*>(&out.info), 0xA5, sizeof out.info);
    if (layer) {
        options.layerIndex = *layer;
        options.layerInfo = &layerInfo;
    }
    InfoRequest request{handle, &out.info, layer ? &options : nullptr};
    out.result = fltInfo(&request);
    KrnCloseFile(handle);
    if (!knownResult(out.result)) addProblem(out, "result " + std::to_string(out.result) + " is not a result code");
    addProblem(out, balance.check());
    return out;
}

Outcome loadComposite(const std::string& path, const BitmapHandle& form, int32_t stopRow) {
    Balance balance;
    Outcome out = runLoad(path, form, nullptr, 0, stopRow);
    addProblem(out, balance.check());
    return out;
}

Outcome loadLayer(const std::string& path, const BitmapHandle& form, int32_t index, int32_t stopRow) {
    Balance balance;
    BitmapHandle transparency = target(0, 0, 8);
    LayerInfo layer;
    std::memset(static_cast<void*>(&layer), 0, sizeof layer);
    layer.structSize = PX_LAYERINFO_STRUCT_SIZE;
    layer.transparency = &transparency;
    Outcome out = runLoad(path, form, &layer, index, stopRow);
    // A copy of the transparency channel is the host's to free.
    KrnFreeBitmap(&transparency);
    addProblem(out, balance.check());
    return out;
}

std::string everyEntryPoint(const std::string& path, const Plan& plan, int64_t& calls) {
    Outcome composite = info(path);
    ++calls;
    if (!composite.ok()) return where("fltInfo", "", composite);
    const int32_t count = composite.result == RC_SUCCESS ? composite.info.layerCount : 0;
    if (composite.result == RC_SUCCESS && (count < 0 || count > 32768))
        return "fltInfo: layer count " + std::to_string(count);

    std::vector<int32_t> layers;
    for (int32_t i = 0; i < count && i < plan.maxLayers; ++i) layers.push_back(i);
    if (count > plan.maxLayers) layers.push_back(count - 1);
    for (int32_t index : {0, count}) {
        Outcome o = info(path, index);
        ++calls;
        if (!o.ok()) return where("fltInfo layer ", std::to_string(index), o);
    }

    BitmapHandle form = reportedForm(composite);
    std::vector<BitmapHandle> forms{form};
    if (plan.otherForms) {
        for (int32_t bits : {1, 8, 24, 48}) forms.push_back(target(form.width, form.height, bits));
        forms.push_back(target(form.width + 1, form.height, form.bitsPerPixel));
    }
    for (const BitmapHandle& f : forms) {
        Outcome o = loadComposite(path, f, -1);
        ++calls;
        if (!o.ok()) return where("fltLoad composite at ", std::to_string(f.bitsPerPixel) + " bits", o);
    }

    // Layers load at their own size; a file fltInfo refuses is still asked
    // for its first layer.
    if (layers.empty()) layers.push_back(0);
    for (int32_t index : layers) {
        Outcome li = info(path, index);
        ++calls;
        if (!li.ok()) return where("fltInfo layer ", std::to_string(index), li);
        Outcome o = loadLayer(path, reportedForm(li), index, -1);
        ++calls;
        if (!o.ok()) return where("fltLoad layer ", std::to_string(index), o);
    }
    return "";
}

}  // namespace robust

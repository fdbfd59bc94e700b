#include "layer_host.h"

#include <px/filter.h>

#include <cstring>

#include "psd/sections.h"

namespace pxtest {

namespace {

constexpr int32_t kRequestFlags = 0x2b2b;
int32_t gContext = 0;

struct HostState {
    LayerOutcome* out;
    const LayerRequest* request;
};
thread_local HostState* gState = nullptr;

int32_t collect(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                int32_t flags) {
    HostState& s = *gState;
    if (context != &gContext || flags != kRequestFlags) return RC_BAD_PARAMETER;
    LayerRow r;
    r.flags = rowFlags;
    r.index = rowIndex;
    r.count = rowCount;
    r.bytes.assign(row, row + bitmap->bytesPerLine);
    s.out->rows.push_back(std::move(r));
    if (rowIndex == s.request->stopAtRow) return s.request->stopResult;
    return RC_SUCCESS;
}

void keepTransparency(const BitmapHandle& t, LayerOutcome& out) {
    out.transparencyFilled = t.pixels != nullptr;
    if (!out.transparencyFilled) return;
    out.transparencyWidth = t.width;
    out.transparencyHeight = t.height;
    out.transparencyBits = t.bitsPerPixel;
    for (int32_t y = 0; y < t.height; ++y) {
        const uint8_t* line = t.pixels + static_cast<int64_t>(y) * t.bytesPerLine;
        out.transparency.insert(out.transparency.end(), line, line + t.width);
    }
}

}  // namespace

LayerOutcome loadLayerAt(const std::string& path, const LayerRequest& request) {
    LayerOutcome out;
    const int64_t allocations = KrnTestLiveAllocations();
    const int32_t files = KrnTestOpenFiles();
    {
        BitmapHandle target{};
        KrnInitBitmap(&target, PX_BITMAP_STRUCT_SIZE, request.width, request.height, request.bitsPerPixel);
        KrnAllocateBitmap(&target, 1);
        const bool targetHadStorage = target.pixels != nullptr;
        BitmapHandle transparency{};
        std::memset(&out.info, kLayerSentinel, sizeof out.info);
        out.info.structSize = request.structSize;
        out.info.transparency = request.withTransparency ? &transparency : nullptr;

        HostState state{&out, &request};
        gState = &state;
        LoadRequest load{};
        load.fileName = path.c_str();
        load.bitmap = &target;
        load.rowCallback = collect;
        load.flags = kRequestFlags;
        load.callbackContext = &gContext;
        load.layerIndex = request.index;
        load.layerInfo = &out.info;
        if (request.fault) {
            KrnTestReset();
            KrnTestFailAt(request.fault->op, request.fault->n, request.fault->persistent ? 1 : 0);
        }
        out.result = fltLoad(&load);
        if (request.fault) {
            out.faultCalls = KrnTestCallCount(request.fault->op);
            KrnTestReset();
        }
        gState = nullptr;
        out.targetFreed = targetHadStorage && target.pixels == nullptr;
        keepTransparency(transparency, out);
        KrnFreeBitmap(&transparency);
        KrnFreeBitmap(&target);
        out.info.transparency = nullptr;
    }
    out.clean = KrnTestLiveAllocations() == allocations && KrnTestOpenFiles() == files;
    if (!out.clean)
        out.leaks = "live allocations " + std::to_string(KrnTestLiveAllocations() - allocations) +
                    " more, open files " + std::to_string(KrnTestOpenFiles() - files) + " more";
    return out;
}

LayerOutcome loadLayerOf(const Bytes& file, const LayerRequest& request) {
    TempFile temp(file, "layer");
    return loadLayerAt(temp.path(), request);
}

std::u16string layerName(const LayerInfo& info) {
    std::u16string name;
    for (char16_t c : info.name) {
        if (c == u'\0') break;
        name.push_back(c);
    }
    return name;
}

bool untouched(const LayerInfo& info) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    const size_t skipFrom = offsetof(LayerInfo, transparency);
    const size_t skipTo = skipFrom + sizeof(BitmapHandle*);
    for (size_t i = sizeof(int32_t); i < sizeof info; ++i) {
        if (i >= skipFrom && i < skipTo) continue;
        if (i >= offsetof(LayerInfo, blendKey) + 4 && i < skipFrom) continue;  // padding
        if (bytes[i] != kLayerSentinel) return false;
    }
    return true;
}

Bytes maskData(int32_t top, int32_t left, int32_t bottom, int32_t right, size_t total) {
    Bytes m;
    for (int32_t v : {top, left, bottom, right}) putU32(m, static_cast<uint32_t>(v));
    m.resize(total, 0);
    return m;
}

Bytes maskDataWithReal(int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t realTop, int32_t realLeft,
                       int32_t realBottom, int32_t realRight) {
    Bytes m = maskData(top, left, bottom, right, 16);
    putU8(m, 0);    // default colour
    putU8(m, 0);    // flags
    putU8(m, 0);    // real flags
    putU8(m, 255);  // real background
    for (int32_t v : {realTop, realLeft, realBottom, realRight}) putU32(m, static_cast<uint32_t>(v));
    return m;
}

Bytes taggedBlock(const std::string& signature, const std::string& key, const Bytes& data) {
    Bytes b;
    putText(b, signature);
    putText(b, key);
    putU32(b, static_cast<uint32_t>(data.size()));
    putBytes(b, data);
    return b;
}

Bytes unicodeNameBlock(const std::u16string& name, const std::string& signature) {
    Bytes data;
    putU32(data, static_cast<uint32_t>(name.size()));
    for (char16_t c : name) putU16(data, static_cast<uint16_t>(c));
    if (data.size() % 4) data.resize(data.size() + 4 - data.size() % 4, 0);
    return taggedBlock(signature, "luni", data);
}

LayerChannel sizedChannel(int16_t id, uint32_t width, uint32_t height, const Bytes& samples, uint16_t compression) {
    LayerChannel c;
    c.id = id;
    c.compression = compression;
    c.rows = samples;
    c.width = width;
    c.height = height;
    return c;
}

Bytes ramp(size_t count, uint8_t first, uint8_t step) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(first + i * step);
    return b;
}

LayerRecords readLayerRecords(int32_t handle) {
    LayerRecords t;
    int16_t stored = 0;
    t.countResult = pxpsd::readLayerCount(handle, stored);
    if (t.countResult != RC_SUCCESS) return t;
    t.fillResult = RC_SUCCESS;
    t.layerCount = static_cast<uint16_t>(stored < 0 ? -int32_t{stored} : stored);
    if (t.layerCount == 0) return t;
    uint16_t version = 0;
    t.fillResult = pxpsd::readFileVersion(handle, version);
    if (t.fillResult != RC_SUCCESS) return t;
    pxpsd::LayerTree tree;
    t.fillResult = pxpsd::readLayerTree(handle, version, tree, pxpsd::TreeDetail::kRecords);
    if (t.fillResult != RC_SUCCESS) return t;
    t.version = tree.version;
    t.records.assign(tree.nodes.get(), tree.nodes.get() + tree.count);
    return t;
}

}  // namespace pxtest

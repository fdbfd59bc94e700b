// fltSave driven by the input: the bitmap's depth, size, orientation and
// palette, its pixels, a row at which the host's row callback fails, and a
// layer list (count, sizes, positions, names, opacity, transparency). The
// file goes to an in-memory file; a save that succeeds is read back with
// fltInfo and fltLoad, which must describe and deliver what was saved.
// Control bytes, then per layer 6 bytes, then pixel bytes (repeated):
//   0  bits 0-1 depth (1, 8 grey, 8 colour, 24); bit 2 bottom-up rows;
//      bit 3 no palette record
//   1  width - 1 (up to 256), 2 height - 1 (up to 64)
//   3  layers (0 to 4); 4 the failing row callback (0: none)
//   5  one failing service call (only with PXFUZZ_FAULTS set)
//   layer: width, height, left (signed), top (signed), name length and
//          transparency (bit 7), opacity
// Any result outside the table, prepare or release not called exactly once,
// a row asked for out of order, any block or handle left behind, or a saved
// file that does not read back, aborts.
#include <px/extension.h>
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include "fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kControlBytes = 6;
constexpr size_t kLayerBytes = 6;
constexpr int32_t kStopResult = -4242;
constexpr KrnTestOp kFaultOps[] = {KRN_TEST_WRITE, KRN_TEST_SEEK, KRN_TEST_ALLOC, KRN_TEST_BITMAP};

bool inTable(int32_t rc) {
    switch (rc) {
        case RC_SUCCESS:
        case RC_FAILURE:
        case RC_NO_MEMORY:
        case RC_SEEK_FAILED:
        case RC_WRITE_FAILED:
        case RC_BAD_PARAMETER:
        case RC_CREATE_FAILED:
        case RC_BAD_BITS_PER_PIXEL:
        case kStopResult: return true;
        default: return false;
    }
}

const char* outputPath() {
    static char path[64] = {};
    if (!path[0]) {
        int fd = memfd_create("pxpsd-fuzz-out", 0);
        if (fd < 0) std::abort();
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    return path;
}

void clearOutput() {
    int fd = std::atoi(outputPath() + std::strlen("/proc/self/fd/"));
    if (ftruncate(fd, 0) != 0) std::abort();
}

struct Host {
    BitmapHandle source{};
    std::vector<uint8_t> rowBuffer;
    SavePalette palette{};
    bool nullPalette = false;
    int32_t failCall = -1;
    int32_t calls = 0;
    int32_t prepares = 0, releases = 0;
    int32_t expected = 0;
    bool bottomUp = false;
};

Host* gHost = nullptr;

int32_t prepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t, int32_t*, uint8_t** rowBuffer, int32_t,
                void* data1, void*, SavePalette** palette) {
    Host& h = *static_cast<Host*>(data1);
    if (bitmap != &h.source) std::abort();
    ++h.prepares;
    *prepared = &h.source;
    *rowBuffer = h.rowBuffer.data();
    *palette = h.nullPalette ? nullptr : &h.palette;
    return RC_SUCCESS;
}

int32_t giveRow(BitmapHandle*, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount, int32_t,
                void* data1, void*, SavePalette*) {
    Host& h = *static_cast<Host*>(data1);
    if (prepared != &h.source || rowBuffer != h.rowBuffer.data() || rowCount != 1) std::abort();
    if (rowIndex != h.expected) std::abort();
    const int32_t last = h.source.height - 1;
    h.expected = h.bottomUp ? (rowIndex == 0 ? last : rowIndex - 1) : (rowIndex == last ? 0 : rowIndex + 1);
    if (h.calls++ == h.failCall) return kStopResult;
    std::memcpy(rowBuffer, h.source.pixels + static_cast<size_t>(rowIndex) * h.source.bytesPerLine,
                static_cast<size_t>(h.source.bytesPerLine));
    return RC_SUCCESS;
}

int32_t release(BitmapHandle*, BitmapHandle**, int32_t*, uint8_t**, SavePalette**) {
    ++gHost->releases;
    return RC_SUCCESS;
}

int32_t countRows(void* context, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t, int32_t) {
    ++*static_cast<int32_t*>(context);
    return RC_SUCCESS;
}

// The saved file describes the saved bitmap and delivers all its rows.
void readBack(const Host& h, int32_t layers, int32_t bits) {
    int32_t file = KrnOpenFile(outputPath(), KRN_O_RDONLY, KRN_S_IREAD);
    if (file < 0) std::abort();
    FileInfo info;
    InfoRequest request{file, &info, nullptr};
    const int32_t rc = fltInfo(&request);
    KrnCloseFile(file);
    if (rc != RC_SUCCESS || info.width != h.source.width || info.height != h.source.height) std::abort();
    if (info.layerCount != layers) std::abort();
    BitmapHandle target;
    KrnInitBitmap(&target, PX_BITMAP_STRUCT_SIZE, info.width, info.height, bits);
    int32_t rows = 0;
    LoadRequest load{};
    load.fileName = outputPath();
    load.bitmap = &target;
    load.rowCallback = countRows;
    load.callbackContext = &rows;
    if (fltLoad(&load) != RC_SUCCESS || rows != h.source.height) std::abort();
}

struct Layers {
    KrnBitmapList* list = nullptr;
    std::vector<LayerInfo> infos;
    std::vector<BitmapHandle> transparencies;
    ~Layers() {
        for (BitmapHandle& t : transparencies) KrnFreeBitmap(&t);
        KrnDestroyBitmapList(list);
    }
};

void fill(BitmapHandle& b, const uint8_t* bytes, size_t n) {
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.bytesPerLine; ++x) {
            size_t k = static_cast<size_t>(y) * b.bytesPerLine + x;
            b.pixels[k] = n ? bytes[k % n] : static_cast<uint8_t>(k);
        }
}

void buildLayers(Layers& l, const uint8_t* layout, int32_t count, int32_t bits, const uint8_t* px, size_t npx) {
    KrnCreateBitmapList(&l.list);
    l.infos.resize(static_cast<size_t>(count));
    l.transparencies.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* s = layout + kLayerBytes * static_cast<size_t>(i);
        BitmapHandle b;
        KrnInitBitmap(&b, PX_BITMAP_STRUCT_SIZE, s[0] % 48, s[1] % 48, bits == 8 ? 8 : 24);
        KrnAllocateBitmap(&b, 0);
        if (b.pixels) fill(b, px, npx);
        KrnAppendBitmapListItem(l.list, &b);
        KrnFreeBitmap(&b);
        LayerInfo& info = l.infos[static_cast<size_t>(i)];
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.structSize = PX_LAYERINFO_STRUCT_SIZE;
        info.left = static_cast<int8_t>(s[2]);
        info.top = static_cast<int8_t>(s[3]);
        info.opacity = s[5];
        std::memcpy(info.blendKey, "norm", 4);
        for (int k = 0; k < (s[4] & 0x7f) && k + 1 < PX_LAYER_NAME_UNITS; ++k)
            info.name[k] = static_cast<char16_t>(px && npx ? (px[k % npx] | 1) : 'a');
        BitmapHandle& t = l.transparencies[static_cast<size_t>(i)];
        KrnInitBitmap(&t, PX_BITMAP_STRUCT_SIZE, s[0] % 48, s[1] % 48, 8);
        if (s[4] & 0x80) {
            KrnAllocateBitmap(&t, 0);
            if (t.pixels) fill(t, px, npx);
            info.transparency = &t;
        }
    }
}

}  // namespace

// pxSaveDocument, when bit 7 of byte 0 is set: bit 4 RGB, bit 5 16 bits,
// bit 6 merged alpha; byte 1 width - 1, byte 2 height - 1 (up to 64); byte
// 3 bits 0-2 layers (0 to 4), bits 4-5 compression (auto, run-length, ZIP,
// a bad code); byte 4 the failing row call; per layer: width, height, left,
// top, kind (bits 0-1: pixel, folder, marker, bad) and alpha (bit 7),
// opacity. Samples come from the pixel bytes. The folders may not nest:
// that is a refusal like any other.
struct DocumentRows {
    const uint8_t* px;
    size_t npx;
    uint32_t width;
    int32_t samples, bytes;
    int64_t* calls;
    int64_t failAt;
};

int32_t documentRow(void* context, uint32_t y, void* row) {
    auto& d = *static_cast<DocumentRows*>(context);
    if (++*d.calls == d.failAt) return kStopResult;
    const size_t n = size_t{d.width} * static_cast<size_t>(d.samples * d.bytes);
    for (size_t k = 0; k < n; ++k) static_cast<uint8_t*>(row)[k] = d.npx ? d.px[(k + y * 7) % d.npx] : 0;
    return RC_SUCCESS;
}

// A saved document is one the module's reader recognises, with the size
// and, at 8 bits (where the records are in the layer information), the
// layer count that were saved.
void checkDocument(const PxSaveRequest& r) {
    FileInfo info{};
    InfoRequest ask{};
    ask.file = KrnOpenFile(outputPath(), KRN_O_RDONLY, KRN_S_IREAD);
    ask.fileInfo = &info;
    const int32_t rc = fltInfo(&ask);
    KrnCloseFile(ask.file);
    if (rc != RC_SUCCESS || info.width != static_cast<int32_t>(r.width) ||
        info.height != static_cast<int32_t>(r.height)) {
        std::abort();
    }
    if (r.depth == 8 && info.layerCount != r.layerCount) std::abort();
}

int fuzzDocumentSave(const uint8_t* data, size_t size) {
    const int32_t layers = data[3] & 7;
    if (layers > 4 || size < kControlBytes + kLayerBytes * static_cast<size_t>(layers)) return 0;
    const uint8_t* px = data + kControlBytes + kLayerBytes * static_cast<size_t>(layers);
    const size_t npx = size - static_cast<size_t>(px - data);
    const int64_t liveBefore = KrnTestLiveAllocations();
    static const int32_t kCompressions[] = {0, 1, 3, 2};
    int64_t calls = 0;
    const int32_t colours = (data[0] & 0x10) ? 3 : 1;
    const int32_t bytes = (data[0] & 0x20) ? 2 : 1;
    const bool alpha = (data[0] & 0x40) != 0;
    std::vector<DocumentRows> rows;
    rows.reserve(5);
    rows.push_back({px, npx, 1u + data[1], colours + (alpha ? 1 : 0), bytes, &calls, data[4]});
    PxSaveRequest r{};
    r.structSize = sizeof r;
    r.fileName = outputPath();
    r.colorMode = colours == 3 ? 3 : 1;
    r.depth = 8 * bytes;
    r.width = 1u + data[1];
    r.height = 1u + data[2] % 64;
    r.hasAlpha = alpha;
    r.compression = kCompressions[(data[3] >> 4) & 3];
    r.rows = documentRow;
    r.context = &rows[0];
    r.srgb = data[2] >> 7;
    std::vector<PxSaveLayer> list(static_cast<size_t>(layers));
    for (int32_t i = 0; i < layers; ++i) {
        const uint8_t* f = data + kControlBytes + kLayerBytes * static_cast<size_t>(i);
        PxSaveLayer& l = list[static_cast<size_t>(i)];
        l.structSize = sizeof l;
        l.name = "fuzz";
        l.width = f[0] % 40;
        l.height = f[1] % 40;
        l.left = static_cast<int8_t>(f[2]);
        l.top = static_cast<int8_t>(f[3]);
        l.kind = f[4] & 3;
        l.hasAlpha = (f[4] & 0x80) != 0;
        l.opacity = f[5];
        rows.push_back({px, npx, l.width, colours + (l.hasAlpha ? 1 : 0), bytes, &calls, data[4]});
        l.rows = documentRow;
        l.context = &rows.back();
    }
    r.layerCount = layers;
    r.layers = layers ? list.data() : nullptr;
    clearOutput();
    KrnTestReset();
    const bool faulting = std::getenv("PXFUZZ_FAULTS") != nullptr && data[5] != 0;
    if (faulting) KrnTestFailAt(kFaultOps[data[5] & 3], 1 + (data[5] >> 2), 0);
    const int32_t rc = pxSaveDocument(&r);
    KrnTestReset();
    if (!inTable(rc)) std::abort();
    if (KrnTestLiveAllocations() != liveBefore || KrnTestOpenFiles() != 0) std::abort();
    if (rc == RC_SUCCESS && !faulting) checkDocument(r);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    if (data[0] & 0x80) return fuzzDocumentSave(data, size);
    static const int32_t kDepths[] = {1, 8, 8, 24};
    const int32_t bits = kDepths[data[0] & 3];
    const int32_t layers = bits == 1 ? 0 : data[3] % 5;
    const size_t layerFieldBytes = kLayerBytes * static_cast<size_t>(layers);
    if (size < kControlBytes + layerFieldBytes) return 0;
    const uint8_t* px = data + kControlBytes + layerFieldBytes;
    const size_t npx = size - kControlBytes - layerFieldBytes;
    const int64_t liveBefore = KrnTestLiveAllocations();
    {
        Host host;
        gHost = &host;
        KrnInitBitmap(&host.source, PX_BITMAP_STRUCT_SIZE, 1 + data[1], 1 + data[2] % 64, bits);
        KrnAllocateBitmap(&host.source, 0);
        fill(host.source, px, npx);
        host.bottomUp = (data[0] & 4) != 0;
        host.source.orientation = host.bottomUp ? 4 : 1;
        host.expected = host.bottomUp ? host.source.height - 1 : 0;
        host.nullPalette = (data[0] & 8) != 0;
        if (bits == 8 && (data[0] & 3) == 1) KrnSetGrayPalette(&host.source);
        for (int k = 0; k < 256; ++k)
            host.palette.entries[k] = PaletteEntry{uint8_t(k), uint8_t(k * 3), uint8_t(255 - k), 0};
        if (bits == 8 && (data[0] & 3) == 2) KrnSetBitmapPalette(&host.source, host.palette.entries, 256);
        host.rowBuffer.assign(static_cast<size_t>(host.source.bytesPerLine), 0);
        host.failCall = data[4] == 0 ? -1 : data[4] - 1;

        Layers l;
        if (layers) buildLayers(l, data + kControlBytes, layers, bits, px, npx);
        SaveRequest r{};
        r.fileName = outputPath();
        r.bitmap = &host.source;
        r.bitsPerPixel = bits;
        r.callbackData1 = &host;
        r.prepareCallback = prepare;
        r.rowCallback = giveRow;
        r.releaseCallback = release;
        r.layerList = l.list;
        r.layerInfos = layers ? l.infos.data() : nullptr;
        r.layerCount = layers;
        clearOutput();
        const int64_t liveAtSave = KrnTestLiveAllocations();
        KrnTestReset();
        const bool faulting = std::getenv("PXFUZZ_FAULTS") != nullptr && data[5] != 0;
        if (faulting) KrnTestFailAt(kFaultOps[data[5] & 3], 1 + (data[5] >> 2), 0);
        const int32_t rc = fltSave(&r);
        KrnTestReset();
        if (!inTable(rc)) std::abort();
        if (host.prepares != 1 || host.releases != 1) std::abort();
        if (KrnTestLiveAllocations() != liveAtSave || KrnTestOpenFiles() != 0) std::abort();
        if (rc == RC_SUCCESS && !faulting) readBack(host, layers, bits == 1 ? 1 : bits == 8 ? 8 : 24);
        KrnFreeBitmap(&host.source);
        gHost = nullptr;
    }
    if (KrnTestLiveAllocations() != liveBefore) std::abort();
    return 0;
}

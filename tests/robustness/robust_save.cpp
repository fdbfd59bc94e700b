#include "robust_save.h"

#include <cstring>

namespace robust {

namespace {

SaveHost* gCurrent = nullptr;  // the release callback carries no host data

void fillPattern(BitmapHandle& b, uint32_t seed) {
    for (int32_t y = 0; y < b.height; ++y) {
        uint8_t* row = b.pixels + static_cast<size_t>(y) * b.bytesPerLine;
        for (int32_t x = 0; x < b.bytesPerLine; ++x) row[x] = static_cast<uint8_t>((x / 3) * 7 + y * 13 + seed);
    }
}

void noteProblem(SaveHost::Call& c, const std::string& what) {
    if (c.problem.empty()) c.problem = what;
}

int32_t prepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t, int32_t*, uint8_t** rowBuffer, int32_t,
                void* data1, void*, SavePalette** palette) {
    SaveHost& h = *static_cast<SaveHost*>(data1);
    ++h.call.prepareCalls;
    if (bitmap != &h.source) noteProblem(h.call, "prepare got another bitmap");
    *prepared = &h.source;
    *rowBuffer = h.rowBuffer.data();
    *palette = &h.palette;
    return RC_SUCCESS;
}

// Rows are asked for channel by channel, each channel in the row order.
int32_t giveRow(BitmapHandle*, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount, int32_t,
                void* data1, void*, SavePalette*) {
    SaveHost& h = *static_cast<SaveHost*>(data1);
    ++h.call.rows;
    if (prepared != &h.source || rowBuffer != h.rowBuffer.data() || rowCount != 1)
        noteProblem(h.call, "row callback arguments changed");
    if (h.call.expectedChannel >= h.channels) noteProblem(h.call, "more rows than channels x height");
    if (rowIndex != h.call.expectedRow)
        noteProblem(h.call, "row " + std::to_string(rowIndex) + " asked for, " + std::to_string(h.call.expectedRow) +
                                " expected");
    if (rowIndex >= 0 && rowIndex < h.source.height)
        std::memcpy(rowBuffer, h.source.pixels + static_cast<size_t>(rowIndex) * h.source.bytesPerLine,
                    static_cast<size_t>(h.source.bytesPerLine));
    h.call.expectedRow = h.nextRow(rowIndex);
    if (h.call.expectedRow == h.firstRow()) ++h.call.expectedChannel;
    return RC_SUCCESS;
}

int32_t release(BitmapHandle*, BitmapHandle**, int32_t*, uint8_t**, SavePalette**) {
    if (gCurrent) ++gCurrent->call.releaseCalls;
    return RC_SUCCESS;
}

void setName(LayerInfo& info, const std::string& name) {
    std::memset(info.name, 0, sizeof info.name);
    for (size_t k = 0; k < name.size() && k + 1 < PX_LAYER_NAME_UNITS; ++k)
        info.name[k] = static_cast<char16_t>(static_cast<unsigned char>(name[k]));
}

}  // namespace

SaveHost::SaveHost(const SaveSubject& subject) : subject_(subject) {
    KrnInitBitmap(&source, PX_BITMAP_STRUCT_SIZE, subject.width, subject.height, subject.bitsPerPixel);
    KrnAllocateBitmap(&source, 0);
    source.orientation = subject.orientation;
    fillPattern(source, 1);
    if (subject.bitsPerPixel == 8 && subject.kind == 0) KrnSetGrayPalette(&source);
    if (subject.bitsPerPixel == 8 && subject.kind == 1) {
        PaletteEntry entries[256];
        for (int k = 0; k < 256; ++k) entries[k] = PaletteEntry{uint8_t(k * 3), uint8_t(255 - k), uint8_t(k * 7), 0};
        KrnSetBitmapPalette(&source, entries, 256);
    }
    if (subject.bitsPerPixel == 1) {
        PaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
        KrnSetBitmapPalette(&source, bw, 2);
    }
    if (source.palette)
        for (int k = 0; k < 256; ++k) palette.entries[k] = source.palette[k];
    rowBuffer.assign(static_cast<size_t>(source.bytesPerLine) + 16, 0);
    channels = (subject.bitsPerPixel + 7) / 8;

    if (subject.layers.empty()) return;
    KrnCreateBitmapList(&list_);
    transparencies_.resize(subject.layers.size());
    infos_.resize(subject.layers.size());
    const int32_t layerBits = subject.bitsPerPixel == 8 ? 8 : 24;
    for (size_t i = 0; i < subject.layers.size(); ++i) {
        const SaveLayer& l = subject.layers[i];
        BitmapHandle b;
        KrnInitBitmap(&b, PX_BITMAP_STRUCT_SIZE, l.width, l.height, layerBits);
        KrnAllocateBitmap(&b, 0);
        fillPattern(b, static_cast<uint32_t>(i * 31));
        KrnAppendBitmapListItem(list_, &b);
        KrnFreeBitmap(&b);
        LayerInfo& info = infos_[i];
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.structSize = PX_LAYERINFO_STRUCT_SIZE;
        info.left = l.left;
        info.top = l.top;
        info.opacity = l.opacity;
        std::memcpy(info.blendKey, "norm", 4);
        setName(info, l.name);
        BitmapHandle& t = transparencies_[i];
        KrnInitBitmap(&t, PX_BITMAP_STRUCT_SIZE, l.width, l.height, 8);
        if (l.transparency) {
            KrnAllocateBitmap(&t, 0);
            fillPattern(t, 77);
            info.transparency = &t;
        }
    }
}

SaveHost::~SaveHost() {
    for (BitmapHandle& t : transparencies_) KrnFreeBitmap(&t);
    KrnDestroyBitmapList(list_);
    KrnFreeBitmap(&source);
}

int32_t SaveHost::firstRow() const { return subject_.orientation == 4 ? source.height - 1 : 0; }

int32_t SaveHost::nextRow(int32_t y) const {
    if (subject_.orientation == 4) return y == 0 ? source.height - 1 : y - 1;
    return y + 1 == source.height ? 0 : y + 1;
}

Outcome SaveHost::save(const std::string& path) {
    Outcome out;
    call = Call{};
    call.expectedRow = firstRow();
    const int64_t blocks = KrnTestLiveAllocations();
    const int32_t files = KrnTestOpenFiles();
    SaveRequest r{};
    r.fileName = path.c_str();
    r.bitmap = &source;
    r.bitsPerPixel = subject_.bitsPerPixel;
    r.callbackData1 = this;
    r.prepareCallback = prepare;
    r.rowCallback = giveRow;
    r.releaseCallback = release;
    r.layerList = list_;
    r.layerInfos = infos_.empty() ? nullptr : infos_.data();
    r.layerCount = static_cast<int32_t>(subject_.layers.size());
    gCurrent = this;
    out.result = fltSave(&r);
    gCurrent = nullptr;
    out.rows = call.rows;
    out.problem = call.problem;
    auto add = [&](const std::string& what) {
        if (out.problem.empty()) out.problem = what;
    };
    if (!knownResult(out.result)) add("result " + std::to_string(out.result) + " is not a result code");
    if (call.prepareCalls != 1 || call.releaseCalls != 1)
        add("prepare called " + std::to_string(call.prepareCalls) + ", release " + std::to_string(call.releaseCalls) +
            " times");
    if (out.result == RC_SUCCESS && call.rows != channels * source.height)
        add("success after " + std::to_string(call.rows) + " row callbacks");
    if (KrnTestLiveAllocations() != blocks) add(std::to_string(KrnTestLiveAllocations() - blocks) + " blocks left");
    if (KrnTestOpenFiles() != files) add("a file left open");
    return out;
}

std::string SaveHost::readBack(const std::string& path) const {
    Outcome o = info(path);
    if (!o.ok()) return o.problem;
    if (o.result != RC_SUCCESS) return "fltInfo result " + std::to_string(o.result);
    if (o.info.width != source.width || o.info.height != source.height) return "size differs";
    if (o.info.layerCount != static_cast<int32_t>(subject_.layers.size())) return "layer count differs";
    for (size_t i = 0; i < subject_.layers.size(); ++i) {
        Outcome l = info(path, static_cast<int32_t>(i));
        if (l.result != RC_SUCCESS || l.info.width != subject_.layers[i].width ||
            l.info.height != subject_.layers[i].height)
            return "layer " + std::to_string(i) + " reads back otherwise";
    }
    return "";
}

}  // namespace robust

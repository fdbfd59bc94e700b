// A test host for fltSave: owns kernel bitmaps, answers the three save
// callbacks from them and records how it was called; plus an independent
// reader of the files the filter writes.
#pragma once

#include <px/kernel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "psd_builder.h"
#include "temp_files.h"

namespace savetest {

using pxtest::Bytes;

// A kernel bitmap owned by the test.
struct Bitmap {
    BitmapHandle h{};
    Bitmap(int32_t width, int32_t height, int32_t bitsPerPixel);
    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    uint8_t* row(int32_t y) { return h.pixels + static_cast<size_t>(y) * h.bytesPerLine; }
    void setPalette(const std::vector<PaletteEntry>& entries);
};

PaletteEntry rgb(uint8_t r, uint8_t g, uint8_t b);
// Two-entry palettes of a 1-bit bitmap.
std::vector<PaletteEntry> whiteBlack();
std::vector<PaletteEntry> blackWhite();
std::vector<PaletteEntry> rampPalette(uint32_t seed);  // 256 colours, not grey

struct Host {
    BitmapHandle* source = nullptr;    // the request's bitmap
    BitmapHandle* prepared = nullptr;  // what prepareCallback hands over (source when null)
    std::vector<uint8_t> rowBuffer;    // sized from the prepared bytesPerLine unless set
    bool rowBufferSized = false;
    SavePalette palette{};
    bool nullPalette = false;
    int32_t prepareResult = 1;
    int32_t failRowCall = -1;  // 0-based rowCallback call that fails
    int32_t failRowValue = 0;

    int prepareCalls = 0, releaseCalls = 0;
    bool releaseSawPrepared = false;  // release got back what prepare gave
    std::vector<int32_t> rowIndexes;
    std::vector<int32_t> rowFlags;
    int32_t prepareFlagsCopy = 0;
    int32_t prepareBitsPerPixel = 0;

    std::string fileName;
    static Host* current;

    // A request for this host; the host must outlive the save.
    SaveRequest request(const std::string& file, int32_t bitsPerPixel);
};

int32_t prepareCb(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel, int32_t* flagsCopy,
                  uint8_t** rowBuffer, int32_t rowCount, void* data1, void* data2, SavePalette** palette);
int32_t rowCb(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
              int32_t flags, void* data1, void* data2, SavePalette* palette);
int32_t releaseCb(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t* flagsCopy, uint8_t** rowBuffer,
                  SavePalette** palette);

// The composite of a written file, decoded without the module's reader.
struct Decoded {
    bool ok = false;
    std::string error;
    uint16_t version = 0;  // 1, or 2 with 8-byte section and 4-byte row lengths
    int16_t channels = 0, depth = 0, mode = 0;
    uint32_t width = 0, height = 0;
    Bytes palette;    // colour-mode data
    Bytes resources;  // resource section after its length
    uint64_t layerSectionLength = 0;
    uint16_t compression = 0;
    uint64_t tablePos = 0;        // file position of the size table
    std::vector<uint32_t> sizes;  // the size table
    std::vector<Bytes> planes;    // channels x (height x plane-row bytes)
    uint64_t dataEnd = 0;         // where the last packed row ends
};
// `planes` false reads the size table only (for images too large to hold).
Decoded decodeFile(const Bytes& file, bool planes = true);

// Big-endian fields of a byte string; a read past its end sets `fail` and
// gives zeros from then on.
struct ByteCursor {
    const Bytes& b;
    uint64_t at = 0;
    bool fail = false;
    bool need(uint64_t n) {
        if (!fail && b.size() < at + n) fail = true;
        return !fail;
    }
    uint64_t u64() {
        uint64_t high = u32();
        return (high << 32) | u32();
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
        at += 4;
        return v;
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
        at += 2;
        return v;
    }
    uint8_t u8() { return need(1) ? b[at++] : 0; }
    Bytes take(uint64_t n) {
        if (!need(n)) return {};
        Bytes v(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        at += n;
        return v;
    }
};

inline uint32_t planeRowOf(const Decoded& d) { return (d.depth * d.width + 7) / 8; }

}  // namespace savetest

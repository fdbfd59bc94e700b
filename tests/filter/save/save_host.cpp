/*
 * Plays the host side of a save and reads the finished file back. Host::request builds a request
 * whose callbacks find their Host again through callbackData1: prepareCb hands over bitmap, row
 * buffer and palette, rowCb copies one row per call, and releaseCb checks that the same pointers
 * come back. releaseCb gets no data pointer and relies on Host::current, which request() sets, so
 * the host whose request was built last must be the one being saved. decodeFile stands apart and
 * works on bytes alone, walking the sections in file order with a ByteCursor.
 */
#include "save_host.h"

#include <algorithm>
#include <cstring>

#include "psd/packbits.h"

namespace savetest {

Host* Host::current = nullptr;

Bitmap::Bitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
    KrnInitBitmap(&h, PX_BITMAP_STRUCT_SIZE, width, height, bitsPerPixel);
    KrnAllocateBitmap(&h, 0);
}

Bitmap::~Bitmap() { KrnFreeBitmap(&h); }

void Bitmap::setPalette(const std::vector<PaletteEntry>& entries) {
    KrnSetBitmapPalette(&h, entries.data(), static_cast<int32_t>(entries.size()));
}

PaletteEntry rgb(uint8_t r, uint8_t g, uint8_t b) {
    PaletteEntry e{};
    e.red = r;
    e.green = g;
    e.blue = b;
    return e;
}

std::vector<PaletteEntry> whiteBlack() { return {rgb(255, 255, 255), rgb(0, 0, 0)}; }
std::vector<PaletteEntry> blackWhite() { return {rgb(0, 0, 0), rgb(255, 255, 255)}; }

// The casts wrap at 256: with seed 0, entry 37 has red 259, stored as 3, and entry 0 is (0, 255,
// 0).
std::vector<PaletteEntry> rampPalette(uint32_t seed) {
    std::vector<PaletteEntry> p;
    for (uint32_t k = 0; k < 256; ++k) {
        p.push_back(rgb(static_cast<uint8_t>(k * 7 + seed), static_cast<uint8_t>(255 - k),
                        static_cast<uint8_t>(k * 13 + 3 * seed)));
    }
    return p;
}

SaveRequest Host::request(const std::string& file, int32_t bitsPerPixel) {
    SaveRequest r{};
    // The request keeps a bare pointer into this member, so a second request() on the same host
    // can invalidate the fileName of the first.
    fileName = file;
    r.fileName = fileName.c_str();
    current = this;
    r.bitmap = source;
    r.bitsPerPixel = bitsPerPixel;
    r.callbackData1 = this;
    r.callbackData2 = reinterpret_cast<void*>(uintptr_t{0x5a5a});
    r.prepareCallback = prepareCb;
    r.rowCallback = rowCb;
    r.releaseCallback = releaseCb;
    return r;
}

int32_t prepareCb(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel, int32_t* flagsCopy,
                  uint8_t** rowBuffer, int32_t, void* data1, void*, SavePalette** palette) {
    Host& host = *static_cast<Host*>(data1);
    ++host.prepareCalls;
    host.prepareFlagsCopy = *flagsCopy;
    host.prepareBitsPerPixel = bitsPerPixel;
    BitmapHandle* p = host.prepared ? host.prepared : bitmap;
    *prepared = p;
    // A test that sets rowBufferSized keeps its own buffer, which may be shorter than a row; rowCb
    // then copies just what fits.
    if (!host.rowBufferSized) host.rowBuffer.assign(static_cast<size_t>(p->bytesPerLine), 0);
    *rowBuffer = host.rowBuffer.data();
    if (p->palette != nullptr) {
        for (int k = 0; k < 256; ++k) host.palette.entries[k] = p->palette[k];
    }
    *palette = host.nullPalette ? nullptr : &host.palette;
    return host.prepareResult;
}

int32_t rowCb(BitmapHandle*, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowIndex, int32_t, int32_t flags,
              void* data1, void*, SavePalette*) {
    Host& host = *static_cast<Host*>(data1);
    // Taken before the push, so the first call is 0 and the default failRowCall of -1 matches
    // none. A failing call is recorded as well.
    int32_t call = static_cast<int32_t>(host.rowIndexes.size());
    host.rowIndexes.push_back(rowIndex);
    host.rowFlags.push_back(flags);
    if (call == host.failRowCall) return host.failRowValue;
    // Copied without the kernel's row service, so that faults injected into
    // the filter's bitmap calls never reach the host's rows.
    if (prepared->pixels == nullptr || rowIndex < 0 || rowIndex >= prepared->height) return 1;
    size_t n = std::min(host.rowBuffer.size(), static_cast<size_t>(prepared->bytesPerLine));
    std::memcpy(rowBuffer, prepared->pixels + static_cast<size_t>(rowIndex) * prepared->bytesPerLine, n);
    return 1;
}

int32_t releaseCb(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t*, uint8_t** rowBuffer, SavePalette** palette) {
    // releaseCallback carries no host data: the host of the running request
    // is the one that built it.
    Host& host = *Host::current;
    ++host.releaseCalls;
    BitmapHandle* gave = host.prepared ? host.prepared : bitmap;
    // Addresses are compared, not contents. A null palette passes too, since prepareCb hands one
    // out when nullPalette is set.
    host.releaseSawPrepared =
        *prepared == gave && *rowBuffer == host.rowBuffer.data() && (*palette == nullptr || *palette == &host.palette);
    return 1;
}

// The words after the compression field are taken as packed row sizes whatever that field says, so
// the result has meaning for PackBits files alone.
Decoded decodeFile(const Bytes& file, bool planes) {
    Decoded d;
    ByteCursor c{file};
    if (c.take(4) != Bytes{'8', 'B', 'P', 'S'}) {
        d.error = "signature";
        return d;
    }
    d.version = c.u16();
    if (d.version != 1 && d.version != 2) {
        d.error = "version";
        return d;
    }
    const bool large = d.version == 2;
    c.take(6);
    d.channels = static_cast<int16_t>(c.u16());
    d.height = c.u32();
    d.width = c.u32();
    d.depth = static_cast<int16_t>(c.u16());
    d.mode = static_cast<int16_t>(c.u16());
    d.palette = c.take(c.u32());
    d.resources = c.take(c.u32());
    d.layerSectionLength = large ? c.u64() : c.u32();
    c.take(d.layerSectionLength);
    d.compression = c.u16();
    d.tablePos = c.at;
    uint64_t rows = uint64_t{static_cast<uint16_t>(d.channels)} * d.height;
    // The loop stops at the first read past the end, so a damaged header with a huge row count
    // costs no more than the file's length.
    for (uint64_t k = 0; k < rows && !c.fail; ++k) d.sizes.push_back(large ? c.u32() : c.u16());
    uint32_t p = planeRowOf(d);
    if (!planes) {
        d.ok = !c.fail;
        if (c.fail) d.error = "file ends in the table";
        return d;
    }
    for (int ch = 0; ch < d.channels && !c.fail; ++ch) {
        Bytes plane(static_cast<size_t>(p) * d.height);
        for (uint32_t y = 0; y < d.height && !c.fail; ++y) {
            // The table runs channel by channel: with a height of 7, row 2 of channel 1 is entry
            // 9.
            uint32_t size = d.sizes[ch * d.height + y];
            if (!c.need(size)) break;
            size_t got = pxpsd::unpackRow(file.data() + c.at, size, plane.data() + size_t{y} * p, 1, p);
            if (got != p) {
                d.error = "row " + std::to_string(y) + " of channel " + std::to_string(ch) + " short";
                return d;
            }
            c.at += size;
        }
        d.planes.push_back(std::move(plane));
    }
    if (c.fail) {
        d.error = "file ends early";
        return d;
    }
    d.dataEnd = c.at;
    d.ok = true;
    return d;
}

}  // namespace savetest

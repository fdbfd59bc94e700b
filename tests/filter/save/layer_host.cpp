/*
 * Drives layered saves through fltSave and reads the result back with a parser of its own.
 * LayerSet turns seeded inputs into a kernel bitmap list, LayerInfo records and expected planes,
 * kept in step so that one index means the same layer in infos and expected. saveLayers attaches
 * the set to a host's request, saves to a temporary path and returns the bytes, which
 * parseLayerSection walks with one ByteCursor. Layers must be added before attach, since the
 * request points into the infos vector and a later add may move its storage.
 */
#include "layer_host.h"

#include <px/filter.h>

#include <cstdio>
#include <cstring>

namespace savetest {

namespace {

// Fills whole rows up to bytesPerLine, padding included. The generator steps on flat bytes too,
// and its unsigned overflow wraps, so a seed and size give the same bytes on each run. Bytes 0 to
// 6 of a row are flat, 7 to 20 noise, 21 to 27 flat again.
void fillSeeded(Bitmap& bm, uint32_t seed) {
    uint32_t s = seed * 2654435761u + 1;
    for (int32_t y = 0; y < bm.h.height; ++y) {
        for (int32_t x = 0; x < bm.h.bytesPerLine; ++x) {
            s = s * 1103515245u + 12345u;
            // Runs and noise, so that rows take every packet kind.
            bm.row(y)[x] = (x / 7) % 3 == 0 ? static_cast<uint8_t>(seed + y) : static_cast<uint8_t>(s >> 16);
        }
    }
}

// The bitmap as displayed, top row first, through a reoriented copy.
BitmapHandle displayedCopy(const BitmapHandle& b) {
    // The caller frees the copy. Reorienting changes only the copy, so the bitmap handed to the
    // save keeps its stored orientation.
    BitmapHandle copy{};
    KrnCopyBitmap(&copy, &b, PX_BITMAP_STRUCT_SIZE);
    if (copy.orientation > 1) KrnChangeOrientation(&copy, &copy, PX_BITMAP_STRUCT_SIZE, 1);
    return copy;
}

// Depths the writer refuses have no planes to expect.
ExpectedLayer expectedOf(const BitmapHandle& layer, const BitmapHandle* transparency) {
    if (layer.bitsPerPixel != 8 && layer.bitsPerPixel != 24 && layer.bitsPerPixel != 32) return {};
    BitmapHandle d = displayedCopy(layer);
    ExpectedLayer e;
    e.width = d.width;
    e.height = d.height;
    int colours = layer.bitsPerPixel == 8 ? 1 : 3;
    int step = layer.bitsPerPixel / 8;
    // Plane 0 is the transparency (channel -1) and colours start at 1: two planes at 8 bits, four
    // at 24 and 32.
    e.planes.assign(static_cast<size_t>(colours) + 1, Bytes());
    for (int32_t y = 0; y < d.height; ++y) {
        const uint8_t* row = d.pixels + static_cast<size_t>(y) * d.bytesPerLine;
        for (int32_t x = 0; x < d.width; ++x) {
            // At 32 bits the step is 4 but three bytes are taken: pixel 2 gives bytes 8 to 10, and
            // byte 11 is left out.
            for (int c = 0; c < colours; ++c) e.planes[static_cast<size_t>(c) + 1].push_back(row[x * step + c]);
        }
    }
    if (transparency != nullptr) {
        BitmapHandle t = displayedCopy(*transparency);
        for (int32_t y = 0; y < t.height; ++y) {
            const uint8_t* row = t.pixels + static_cast<size_t>(y) * t.bytesPerLine;
            // Takes width bytes, not bytesPerLine, which keeps row padding out of the plane.
            e.planes[0].insert(e.planes[0].end(), row, row + t.width);
        }
        KrnFreeBitmap(&t);
    } else {
        // Without a transparency bitmap the layer must come back fully opaque.
        e.planes[0].assign(static_cast<size_t>(d.width) * d.height, 255);
    }
    KrnFreeBitmap(&d);
    return e;
}

LayerInfo defaultInfo() {
    LayerInfo info{};
    info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    info.opacity = 255;
    std::memcpy(info.blendKey, "norm", 4);
    return info;
}

}  // namespace

LayerSet::LayerSet() { KrnCreateBitmapList(&list); }

LayerSet::~LayerSet() { KrnDestroyBitmapList(list); }

void LayerSet::add(const LayerInput& input) {
    Bitmap bm(input.width, input.height, input.bpp);
    fillSeeded(bm, input.seed);
    if (input.bpp == 8) KrnSetGrayPalette(&bm.h);
    bm.h.orientation = input.orientation;
    LayerInfo info = defaultInfo();
    info.left = input.left;
    info.top = input.top;
    info.opacity = input.opacity;
    info.clipping = input.clipping;
    // Four bytes are copied whatever the string's length, so blendKey must hold at least four
    // characters.
    std::memcpy(info.blendKey, input.blendKey.data(), 4);
    // Longer names are cut here; after a shorter one the units stay zero from defaultInfo.
    for (size_t k = 0; k < input.name.size() && k < PX_LAYER_NAME_UNITS; ++k) info.name[k] = input.name[k];
    const BitmapHandle* transparency = nullptr;
    if (input.transparency) {
        // Orientations from 5 up swap the displayed sides, so the stored sides differ only when
        // one of the two bitmaps is transposed and the other is not. A 4x3 layer with orientation
        // 6 displays as 3x4, and its transparency with orientation 1 is stored as 3x4.
        bool transposed = (input.orientation >= 5) != (input.transparencyOrientation >= 5);
        auto t = std::make_unique<Bitmap>(transposed ? input.height : input.width,
                                          transposed ? input.width : input.height, 8);
        fillSeeded(*t, input.seed + 100);
        t->h.orientation = input.transparencyOrientation;
        info.transparency = &t->h;
        transparency = &t->h;
        // The Bitmap itself is on the heap, so the address put in info.transparency survives
        // growth of this vector.
        transparencies.push_back(std::move(t));
    }
    expected.push_back(expectedOf(bm.h, transparency));
    KrnAppendBitmapListItem(list, &bm.h);
    infos.push_back(info);
}

void LayerSet::addBitmap(const BitmapHandle& bitmap) {
    KrnAppendBitmapListItem(list, &bitmap);
    infos.push_back(defaultInfo());
    // An empty entry keeps expected aligned with infos.
    expected.push_back({});
}

void LayerSet::attach(SaveRequest& request, bool withInfos) {
    request.layerList = list;
    request.layerInfos = withInfos ? infos.data() : nullptr;
    request.layerCount = static_cast<int32_t>(infos.size());
}

LayeredSave saveLayers(LayerSet& layers, const SaveShape& shape) {
    Bitmap composite(shape.width, shape.height, shape.bpp);
    fillSeeded(composite, 99);
    if (shape.bpp == 8) KrnSetGrayPalette(&composite.h);
    if (shape.bpp == 1) composite.setPalette(whiteBlack());
    composite.h.orientation = shape.orientation;
    Host host;
    host.source = &composite.h;
    std::string path = pxtest::tempPath("layers");
    // The request copies host.source, so that is set first; host must stay alive until fltSave
    // returns, as the callbacks write into it.
    SaveRequest r = host.request(path, shape.bpp);
    layers.attach(r, shape.withInfos);
    // Runs last so that a test can override what the host and attach have set.
    if (shape.tweak) shape.tweak(r);
    LayeredSave s;
    s.rc = fltSave(&r);
    s.file = pxtest::readFile(path);
    s.hostReleases = host.releaseCalls;
    std::remove(path.c_str());
    return s;
}

namespace {

// PackBits as any reader takes it: 0..127 literal, 129..255 repeat, 128 no-op.
bool unpack(const uint8_t* src, size_t n, Bytes& out, size_t want) {
    size_t i = 0;
    // out may already hold earlier rows, so only the bytes added by this call are compared with
    // want.
    size_t start = out.size();
    while (i < n) {
        uint8_t h = src[i++];
        if (h < 128) {
            if (i + h + 1 > n) return false;
            out.insert(out.end(), src + i, src + i + h + 1);
            i += h + 1;
        } else if (h > 128) {
            if (i >= n) return false;
            // A header of 254 repeats the next byte 257 - 254 = 3 times, while a literal header of
            // 2 copies the next 3 bytes.
            out.insert(out.end(), static_cast<size_t>(257 - h), src[i++]);
        }
    }
    return out.size() - start == want;
}

bool readChannelData(ByteCursor& r, ParsedChannel& ch, int32_t w, int32_t h, bool large, std::string& error) {
    // Taken before the compression field, so ch.bytes counts those two bytes as well and can be
    // compared with the record's length.
    uint64_t begin = r.at;
    ch.compression = r.u16();
    if (ch.compression == 0) {
        ch.samples = r.take(static_cast<uint64_t>(w) * h);
    } else if (ch.compression == 1) {
        std::vector<uint32_t> sizes;
        // The sizes of all rows come before the first packed row, 4 bytes each in version 2 and 2
        // bytes otherwise.
        for (int32_t y = 0; y < h; ++y) sizes.push_back(large ? r.u32() : r.u16());
        for (int32_t y = 0; y < h && !r.fail; ++y) {
            Bytes packed = r.take(sizes[static_cast<size_t>(y)]);
            if (!r.fail && !unpack(packed.data(), packed.size(), ch.samples, static_cast<size_t>(w))) {
                error = "channel " + std::to_string(ch.id) + " row " + std::to_string(y) + " unpacks wrong";
                return false;
            }
        }
    } else {
        error = "compression " + std::to_string(ch.compression);
        return false;
    }
    ch.bytes = r.at - begin;
    if (r.fail) error = "file ends in channel data";
    return !r.fail;
}

bool readRecord(ByteCursor& r, ParsedLayer& l, bool large) {
    l.top = static_cast<int32_t>(r.u32());
    l.left = static_cast<int32_t>(r.u32());
    l.bottom = static_cast<int32_t>(r.u32());
    l.right = static_cast<int32_t>(r.u32());
    uint16_t channels = r.u16();
    for (uint16_t j = 0; j < channels && !r.fail; ++j) {
        ParsedChannel ch;
        ch.id = static_cast<int16_t>(r.u16());
        ch.length = large ? r.u64() : r.u32();
        l.channels.push_back(ch);
    }
    Bytes sig = r.take(4), key = r.take(4);
    l.signature.assign(sig.begin(), sig.end());
    l.blendKey.assign(key.begin(), key.end());
    l.opacity = r.u8();
    l.clipping = r.u8();
    l.flags = r.u8();
    l.filler = r.u8();
    l.extraLength = r.u32();
    // Counted from just after the length field; the mask, ranges, name and additional data must
    // fill this span exactly.
    uint64_t extraEnd = r.at + l.extraLength;
    l.maskLength = r.u32();
    r.take(l.maskLength);
    l.rangesLength = r.u32();
    l.ranges = r.take(l.rangesLength);
    // Only peeks at the length byte, because nameField keeps it as its first byte.
    uint8_t nameLength = r.need(1) ? r.b[r.at] : 0;
    // Length byte and name are padded together to a multiple of 4: an empty name takes 4 bytes,
    // one of 5 characters takes 8.
    l.nameField = r.take((nameLength + 1 + 3) / 4 * 4);
    // The comparison keeps the unsigned subtraction from wrapping when the fields overran the
    // extra data.
    if (!r.fail && r.at <= extraEnd) l.additional = r.take(extraEnd - r.at);
    return !r.fail && r.at == extraEnd;
}

}  // namespace

ParsedSection parseLayerSection(const Bytes& file) {
    ParsedSection s;
    ByteCursor r{file};
    r.at = 4;
    s.version = r.u16();
    const bool large = s.version == 2;
    const uint64_t lengthBytes = large ? 8 : 4;
    // The header ends at byte 26; two blocks follow, each skipped by its own 4-byte length.
    r.at = 26;
    r.take(r.u32());
    r.take(r.u32());
    s.start = r.at;
    s.sectionLength = large ? r.u64() : r.u32();
    // The length does not count its own field: start 34 and length 100 give an end of 138 in
    // version 1, 142 in version 2.
    s.end = s.start + lengthBytes + s.sectionLength;
    // An empty section is valid and leaves the layer list empty.
    if (s.sectionLength == 0) {
        s.ok = !r.fail;
        return s;
    }
    s.infoLength = large ? r.u64() : r.u32();
    s.count = static_cast<int16_t>(r.u16());
    // The count may be negative and its magnitude is the number of records: -3 reads three.
    for (int k = 0; k < (s.count < 0 ? -s.count : s.count); ++k) {
        ParsedLayer l;
        if (!readRecord(r, l, large)) {
            s.error = "record " + std::to_string(k) + " does not end where its extra data say";
            return s;
        }
        s.layers.push_back(std::move(l));
    }
    // Channel data follow the last record, in record order, so they need a second pass once the
    // rectangles are known.
    for (ParsedLayer& l : s.layers) {
        for (ParsedChannel& ch : l.channels) {
            if (!readChannelData(r, ch, l.width(), l.height(), large, s.error)) return s;
        }
    }
    s.dataEnd = r.at;
    if (r.fail || s.end > file.size()) {
        s.error = "file ends in the section";
        return s;
    }
    s.ok = true;
    return s;
}

std::string nameText(const ParsedLayer& layer) {
    std::string name;
    // Starts at 1 to step over the length byte; zero padding ends the name.
    for (size_t k = 1; k < layer.nameField.size() && layer.nameField[k] != 0; ++k) {
        name.push_back(static_cast<char>(layer.nameField[k]));
    }
    return name;
}

}  // namespace savetest

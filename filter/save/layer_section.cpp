#include "save/layer_section.h"

#include <px/image.h>
#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "host/guards.h"
#include "save/encoder.h"

namespace pxpsd {

namespace {

constexpr int32_t kMaxChannels = 4;
// Readers take the stored count as signed 16 bits.
constexpr int32_t kMaxLayerCount = std::numeric_limits<int16_t>::max();
constexpr int32_t kSplitKind = 0;
constexpr int32_t kAllocateKind = 1;
constexpr uint32_t kOpaqueWhite = 0xFFFFFF;
constexpr int32_t kTopDown = 1;
constexpr char kDefaultNamePrefix[4] = {'M', 'O', 'R', 'V'};
constexpr int32_t kDefaultNameColumns = 3;
// Multi-byte text of a whole name: at most 3 bytes per UTF-16 unit (a
// surrogate pair, two units, becomes 4 bytes).
constexpr int32_t kMaxNameBytes = 3 * PX_LAYER_NAME_UNITS;

struct Size {
    int32_t width;
    int32_t height;
};

// Orientations 5 to 8 store the displayed image transposed.
Size displayedSize(const BitmapHandle& b) {
    if (b.orientation >= 5 && b.orientation <= 8) return {b.height, b.width};
    return {b.width, b.height};
}

bool ownsStorage(const BitmapHandle* b) {
    return b != nullptr && (b->flags & PX_BITMAP_OWNS_STORAGE) != 0;
}

// ---- Names -------------------------------------------------------------

int32_t nameUnits(const char16_t* name) {
    int32_t n = 0;
    while (n < PX_LAYER_NAME_UNITS && name[n] != 0) ++n;
    return n;
}

bool surrogatesPaired(const char16_t* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF;
        bool low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
        if (low) return false;
        if (!high) continue;
        if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
        ++i;
    }
    return true;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary: a cut never leaves half a character behind.
int32_t cutAtCharacter(const char* text, int32_t bytes, int32_t limit) {
    if (bytes <= limit) return bytes;
    int32_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// "MORV" and the index right-aligned in three columns, as a "%3d" would give.
void formatDefaultName(int32_t index, uint8_t* text) {
    std::memcpy(text, kDefaultNamePrefix, sizeof kDefaultNamePrefix);
    char digits[10];
    int32_t n = 0;
    uint32_t v = static_cast<uint32_t>(index);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    int32_t at = sizeof kDefaultNamePrefix;
    for (int32_t k = n; k < kDefaultNameColumns; ++k) text[at++] = ' ';
    while (n > 0) text[at++] = static_cast<uint8_t>(digits[--n]);
}

// "8BIM" "luni", the data length, then the unit count and the UTF-16 units
// big-endian; the data are zero-padded to 4 bytes and the length counts the
// padding, so readers that align tagged blocks to 2 or to 4 both find the
// next block.
int32_t encodeUnicodeName(const char16_t* name, int32_t units, uint8_t* block) {
    int32_t data = 4 + 2 * units;
    int32_t padded = (data + kTaggedBlockAlignment - 1) / kTaggedBlockAlignment * kTaggedBlockAlignment;
    std::memset(block, 0, static_cast<size_t>(kTaggedBlockHeadBytes + padded));
    std::memcpy(block, kResourceSignature, 4);
    std::memcpy(block + 4, kKeyUnicodeName, 4);
    storeU32(block + 8, static_cast<uint32_t>(padded));
    storeU32(block + 12, static_cast<uint32_t>(units));
    for (int32_t k = 0; k < units; ++k) storeU16(block + 16 + 2 * k, name[k]);
    return kTaggedBlockHeadBytes + padded;
}

// The default name in the unicode block too: the name field always claims
// 255 bytes, and readers that take the length byte at its word show the
// zero fill unless a unicode name tells them better.
void writeDefaultUnicodeName(LayerName& out) {
    char16_t units[kLayerNameTextBytes];
    int32_t n = 0;
    while (n < kLayerNameTextBytes && out.field[1 + n] != 0) {
        units[n] = out.field[1 + n];
        ++n;
    }
    out.blockBytes = encodeUnicodeName(units, n, out.block);
}

// ---- Describing the layers ----------------------------------------------

// A layer bitmap as the list describes it. Its storage stays the list's:
// KrnFreeBitmap on such a record releases nothing of the list's and only
// ends this record's use, so it runs on every path.
struct ListItem {
    BitmapHandle record{};
    ListItem() = default;
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;
    ~ListItem() { KrnFreeBitmap(&record); }
};

// One record as the writer plans it: its rectangle and channel count.
struct LayerRecord {
    int32_t top, left, bottom, right;
    uint16_t channelCount;
};

// What the section needs before its first byte: rectangles and channel
// counts, then, while the records are written, where each channel's length
// field went.
struct Plan {
    Plan(FileWriter& o, const SaveRequest* r, const VersionWidths& w) : out(o), request(r), widths(w) {}
    FileWriter& out;
    const SaveRequest* request;
    const VersionWidths& widths;
    int32_t count = 0;
    uint16_t channels = 0;
    KrnBlock<LayerRecord> records;
    KrnBlock<int64_t> lengthAt;  // kMaxChannels entries per layer
    int64_t total = 0;           // bytes from the layer-info length on

    const LayerInfo* info(int32_t i) const {
        return request->layerInfos != nullptr ? &request->layerInfos[i] : nullptr;
    }
};

int32_t checkDepth(const BitmapHandle& layer, uint16_t channels) {
    if (channels == 2) return layer.bitsPerPixel == 8 ? RC_SUCCESS : RC_BAD_PARAMETER;
    bool colour = layer.bitsPerPixel == 24 || layer.bitsPerPixel == 32;
    return colour ? RC_SUCCESS : RC_BAD_PARAMETER;
}

// A transparency bitmap that supplies the channel is written row by row
// against the layer's rectangle, one byte a pixel: it must match exactly.
int32_t checkTransparency(const LayerInfo* info, Size layer) {
    if (info == nullptr || !ownsStorage(info->transparency)) return RC_SUCCESS;
    const BitmapHandle& t = *info->transparency;
    Size s = displayedSize(t);
    bool same = s.width == layer.width && s.height == layer.height;
    return same && t.bitsPerPixel == 8 ? RC_SUCCESS : RC_BAD_PARAMETER;
}

// Without positions every layer covers the image; a layer of another size
// would give a record whose rectangle its data do not fill.
int32_t rectangleOf(const SaveRequest* request, const LayerInfo* info, Size size, LayerRecord& rec) {
    if (info == nullptr) {
        if (request->bitmap == nullptr) return RC_BAD_PARAMETER;
        Size image = displayedSize(*request->bitmap);
        if (image.width != size.width || image.height != size.height) return RC_BAD_PARAMETER;
        rec.top = 0;
        rec.left = 0;
        rec.bottom = image.height;
        rec.right = image.width;
        return RC_SUCCESS;
    }
    int64_t bottom = int64_t{info->top} + size.height;
    int64_t right = int64_t{info->left} + size.width;
    if (bottom > std::numeric_limits<int32_t>::max() || right > std::numeric_limits<int32_t>::max()) {
        return RC_BAD_PARAMETER;
    }
    rec.top = info->top;
    rec.left = info->left;
    rec.bottom = static_cast<int32_t>(bottom);
    rec.right = static_cast<int32_t>(right);
    return RC_SUCCESS;
}

int32_t describeLayer(Plan& plan, int32_t i) {
    ListItem item;
    int32_t rc = KrnGetBitmapListItem(plan.request->layerList, i, &item.record, PX_BITMAP_STRUCT_SIZE);
    if (rc != RC_SUCCESS) return rc;
    rc = checkDepth(item.record, plan.channels);
    if (rc != RC_SUCCESS) return rc;
    Size size = displayedSize(item.record);
    // A row whose packed size a 16-bit size entry might not hold is refused.
    if (plan.widths.rowCount == kRowSizeEntryBytes && packedRowBound(size.width) > kMaxPackedRow) {
        return RC_BAD_PARAMETER;
    }
    if (static_cast<uint32_t>(size.width) > kWidthsV2.maxSide || static_cast<uint32_t>(size.height) > kWidthsV2.maxSide) {
        return RC_BAD_PARAMETER;
    }
    rc = checkTransparency(plan.info(i), size);
    if (rc != RC_SUCCESS) return rc;
    LayerRecord& rec = plan.records[static_cast<size_t>(i)];
    std::memset(&rec, 0, sizeof rec);
    rec.channelCount = plan.channels;
    return rectangleOf(plan.request, plan.info(i), size, rec);
}

int32_t describeLayers(Plan& plan) {
    uint64_t n = static_cast<uint64_t>(plan.count);
    if (!plan.records.allocate(n * sizeof(LayerRecord))) return RC_NO_MEMORY;
    if (!plan.lengthAt.allocate(n * kMaxChannels * sizeof(int64_t))) return RC_NO_MEMORY;
    for (int32_t i = 0; i < plan.count; ++i) {
        int32_t rc = describeLayer(plan, i);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// ---- Layer records --------------------------------------------------------

int32_t writeRectangle(Plan& plan, const LayerRecord& rec) {
    uint8_t b[kLayerRectAndCount];
    storeU32(b, static_cast<uint32_t>(rec.top));
    storeU32(b + 4, static_cast<uint32_t>(rec.left));
    storeU32(b + 8, static_cast<uint32_t>(rec.bottom));
    storeU32(b + 12, static_cast<uint32_t>(rec.right));
    storeU16(b + 16, rec.channelCount);
    plan.total += sizeof b;
    return plan.out.write(b, sizeof b);
}

// Ids -1 (transparency), 0, 1, 2; each length is the raw size as a
// placeholder, patched once the channel's packed size is known. For an
// empty layer it is already right: the compression code alone.
int32_t writeChannelInfo(Plan& plan, int32_t i, const LayerRecord& rec) {
    int64_t pixels = (int64_t{rec.right} - rec.left) * (int64_t{rec.bottom} - rec.top);
    for (int32_t j = 0; j < rec.channelCount; ++j) {
        int64_t at = plan.out.tell();
        if (at < 0) return RC_WRITE_FAILED;
        plan.lengthAt[static_cast<size_t>(i) * kMaxChannels + j] = at + 2;
        int32_t rc = plan.out.writeU16(static_cast<uint16_t>(j - 1));
        if (rc == RC_SUCCESS) rc = plan.out.writeLength(static_cast<uint64_t>(pixels + 2), plan.widths.channelLength);
        plan.total += 2 + plan.widths.channelLength;
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

int32_t writeBlendFields(Plan& plan, const LayerInfo* info, int32_t extraBytes) {
    uint8_t b[kBlendFieldsAndExtraLength];
    std::memcpy(b, kResourceSignature, 4);
    std::memcpy(b + 4, info != nullptr ? info->blendKey : kBlendNormal, 4);
    b[8] = info != nullptr ? info->opacity : 255;
    b[9] = info != nullptr ? info->clipping : 0;
    b[10] = kLayerFlagsWritten;
    b[11] = 0;
    storeU32(b + 12, static_cast<uint32_t>(extraBytes));
    plan.total += sizeof b;
    return plan.out.write(b, sizeof b);
}

// No mask data, neutral blending ranges, the name field, and the unicode
// name when there is one.
int32_t writeExtraData(Plan& plan, const LayerName& name) {
    uint8_t ranges[kBlendingRangesBytes];
    for (int32_t k = 0; k < kBlendingRangesBytes; k += 4) {
        std::memcpy(ranges + k, kBlendingRangeEntry, 4);
    }
    FileWriter& out = plan.out;
    int32_t rc = out.writeU32(0);
    if (rc == RC_SUCCESS) rc = out.writeU32(kBlendingRangesBytes);
    if (rc == RC_SUCCESS) rc = out.write(ranges, sizeof ranges);
    if (rc == RC_SUCCESS) rc = out.write(name.field, sizeof name.field);
    if (rc == RC_SUCCESS) rc = out.write(name.block, name.blockBytes);
    plan.total += kLayerExtraFixedBytes + name.blockBytes;
    return rc;
}

int32_t writeRecord(Plan& plan, int32_t i) {
    const LayerRecord& rec = plan.records[static_cast<size_t>(i)];
    LayerName name;
    prepareLayerName(plan.info(i), i, name);
    int32_t rc = writeRectangle(plan, rec);
    if (rc == RC_SUCCESS) rc = writeChannelInfo(plan, i, rec);
    if (rc == RC_SUCCESS) rc = writeBlendFields(plan, plan.info(i), kLayerExtraFixedBytes + name.blockBytes);
    if (rc == RC_SUCCESS) rc = writeExtraData(plan, name);
    return rc;
}

// ---- Channel data ---------------------------------------------------------

// Channel bitmaps of one layer: 0 the transparency, 1 to 3 the colour planes
// (1 alone for an 8-bit save). Each gets storage of its own from a split, a
// copy or a new bitmap, and all four are released with the layer; a record
// that never got storage is accepted by KrnFreeBitmap too.
struct Planes {
    BitmapHandle b[kMaxChannels] = {};
    Planes() = default;
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;
    ~Planes() {
        for (BitmapHandle& p : b) KrnFreeBitmap(&p);
    }
};

// The split gives blue, green, red; the file wants red, green, blue.
int32_t colourPlanes(const BitmapHandle& layer, uint16_t channels, Planes& planes) {
    if (channels == 2) return KrnCopyBitmap(&planes.b[1], &layer, PX_BITMAP_STRUCT_SIZE);
    int32_t rc = ImgSplitChannels(&layer, &planes.b[1], PX_BITMAP_STRUCT_SIZE, kSplitKind);
    if (rc != RC_SUCCESS) return rc;
    BitmapHandle blue = planes.b[1];
    planes.b[1] = planes.b[3];
    planes.b[3] = blue;
    return RC_SUCCESS;
}

// The host's transparency when it has one, else fully opaque. The new
// bitmap takes the displayed size and reads top-down, so that it matches the
// rectangle whatever the layer bitmap's orientation.
int32_t transparencyPlane(const LayerInfo* info, Size size, BitmapHandle& plane) {
    if (info != nullptr && ownsStorage(info->transparency)) {
        return KrnCopyBitmap(&plane, info->transparency, PX_BITMAP_STRUCT_SIZE);
    }
    int32_t rc = KrnInitBitmap(&plane, PX_BITMAP_STRUCT_SIZE, size.width, size.height, 8);
    if (rc == RC_SUCCESS) rc = KrnAllocateBitmap(&plane, kAllocateKind);
    if (rc == RC_SUCCESS) rc = KrnSetGrayPalette(&plane);
    if (rc == RC_SUCCESS) rc = KrnFillBitmap(&plane, kOpaqueWhite);
    return rc;
}

// Compression code, then the size table and the packed rows; the length
// field in the record is patched to the bytes written. A failed reorientation
// or row fetch would put wrong pixels under a valid table, so each fails the
// save.
int32_t writeChannel(Plan& plan, BitmapHandle& plane, int64_t lengthAt) {
    FileWriter& out = plan.out;
    if (plane.orientation > kTopDown) {
        int32_t rc = KrnChangeOrientation(&plane, &plane, PX_BITMAP_STRUCT_SIZE, kTopDown);
        if (rc != RC_SUCCESS) return rc;
    }
    int32_t rc = out.writeU16(kCompressionRle);
    if (rc != RC_SUCCESS) return rc;
    int64_t tablePos = out.tell();
    if (tablePos < 0) return RC_WRITE_FAILED;
    int64_t tableBytes = int64_t{plan.widths.rowCount} * plane.height;
    int64_t dataPos = tablePos + tableBytes;
    plan.total += kRowSizeEntryBytes + tableBytes;
    int64_t channelTotal = 0;
    KrnBlock<> row;
    if (!row.allocate(static_cast<uint64_t>(plane.bytesPerLine))) return RC_NO_MEMORY;
    for (int32_t y = 0; y < plane.height; ++y) {
        if (KrnGetBitmapRow(&plane, row.get(), y, plane.bytesPerLine) < plane.width) return RC_FAILURE;
        rc = encodeLayerRow(out, row.get(), plane.width, tablePos, dataPos, plan.total, channelTotal,
                            plan.widths.rowCount);
        if (rc != RC_SUCCESS) return rc;
    }
    if (out.seek(dataPos) != dataPos) return RC_WRITE_FAILED;
    int64_t length = kRowSizeEntryBytes + tableBytes + channelTotal;
    return out.patchLength(lengthAt, plan.widths.channelLength, static_cast<uint64_t>(length));
}

// A layer without pixels: every channel its record announces is there, as
// raw data of no rows, so readers find the next layer's data.
int32_t writeEmptyChannels(Plan& plan) {
    for (int32_t j = 0; j < plan.channels; ++j) {
        int32_t rc = plan.out.writeU16(kCompressionRaw);
        if (rc != RC_SUCCESS) return rc;
        plan.total += 2;
    }
    return RC_SUCCESS;
}

int32_t writeLayerData(Plan& plan, int32_t i) {
    ListItem item;
    int32_t rc = KrnGetBitmapListItem(plan.request->layerList, i, &item.record, PX_BITMAP_STRUCT_SIZE);
    if (rc != RC_SUCCESS) return rc;
    if (item.record.width == 0 || item.record.height == 0) return writeEmptyChannels(plan);
    Planes planes;
    rc = colourPlanes(item.record, plan.channels, planes);
    if (rc == RC_SUCCESS) rc = transparencyPlane(plan.info(i), displayedSize(item.record), planes.b[0]);
    for (int32_t j = 0; j < plan.channels && rc == RC_SUCCESS; ++j) {
        rc = writeChannel(plan, planes.b[j], plan.lengthAt[static_cast<size_t>(i) * kMaxChannels + j]);
    }
    return rc;
}

// ---- The section ----------------------------------------------------------

int32_t checkRequest(const SaveRequest* request, int32_t listed) {
    if (listed != request->layerCount || request->layerCount > kMaxLayerCount) return RC_BAD_PARAMETER;
    int32_t bpp = request->bitsPerPixel;
    if (bpp != 8 && bpp != 24 && bpp != 32) return RC_BAD_PARAMETER;
    return RC_SUCCESS;
}

// Section length and layer-info length as placeholders, then the count.
int32_t writeSectionHead(Plan& plan) {
    const int32_t length = plan.widths.sectionLength;
    int32_t rc = plan.out.writeLength(0, length);
    if (rc == RC_SUCCESS) rc = plan.out.writeLength(0, length);
    if (rc == RC_SUCCESS) rc = plan.out.writeU16(static_cast<uint16_t>(plan.count));
    plan.total = length + 2;
    return rc;
}

int32_t writeSectionBody(Plan& plan) {
    for (int32_t i = 0; i < plan.count; ++i) {
        int32_t rc = writeRecord(plan, i);
        if (rc != RC_SUCCESS) return rc;
    }
    for (int32_t i = 0; i < plan.count; ++i) {
        int32_t rc = writeLayerData(plan, i);
        if (rc != RC_SUCCESS) return rc;
    }
    if (plan.total % 2 == 0) return RC_SUCCESS;
    plan.total += 1;
    return plan.out.writeU8(0);
}

}  // namespace

void prepareLayerName(const LayerInfo* info, int32_t index, LayerName& out) {
    std::memset(out.field, 0, sizeof out.field);
    out.field[0] = kLayerNameLengthByte;
    int32_t units = info != nullptr ? nameUnits(info->name) : 0;
    char text[kMaxNameBytes];
    int32_t bytes = 0;
    if (units > 0 && surrogatesPaired(info->name, units)) {
        bytes = KrnWideToMultiByte(info->name, units, text, sizeof text);
    }
    if (bytes <= 0) {
        formatDefaultName(index, out.field + 1);
        writeDefaultUnicodeName(out);
        return;
    }
    bytes = cutAtCharacter(text, bytes, kLayerNameTextBytes);
    std::memcpy(out.field + 1, text, static_cast<size_t>(bytes));
    out.blockBytes = encodeUnicodeName(info->name, units, out.block);
}

int32_t largestLayerSide(const SaveRequest* request, int32_t& side) {
    side = 0;
    if (request->layerList == nullptr || request->layerCount == 0) return RC_SUCCESS;
    int32_t listed = 0;
    int32_t rc = KrnGetBitmapListCount(request->layerList, &listed);
    if (rc != RC_SUCCESS) return rc;
    for (int32_t i = 0; i < listed; ++i) {
        ListItem item;
        rc = KrnGetBitmapListItem(request->layerList, i, &item.record, PX_BITMAP_STRUCT_SIZE);
        if (rc != RC_SUCCESS) return rc;
        Size size = displayedSize(item.record);
        side = std::max(side, std::max(size.width, size.height));
    }
    return RC_SUCCESS;
}

int32_t writeLayerSection(FileWriter& out, const SaveRequest* request, const VersionWidths& widths) {
    int64_t start = out.tell();
    if (start < 0) return RC_WRITE_FAILED;
    const int32_t length = widths.sectionLength;
    if (request->layerList == nullptr) return out.writeLength(0, length);
    int32_t listed = 0;
    int32_t rc = KrnGetBitmapListCount(request->layerList, &listed);
    if (rc != RC_SUCCESS) return rc;
    rc = checkRequest(request, listed);
    if (rc != RC_SUCCESS) return rc;
    if (listed == 0) return out.writeLength(0, length);
    Plan plan(out, request, widths);
    plan.count = listed;
    plan.channels = request->bitsPerPixel == 8 ? 2 : 4;
    rc = describeLayers(plan);
    if (rc == RC_SUCCESS) rc = writeSectionHead(plan);
    if (rc == RC_SUCCESS) rc = writeSectionBody(plan);
    if (rc == RC_SUCCESS) rc = out.patchLength(start, length, static_cast<uint64_t>(plan.total));
    if (rc == RC_SUCCESS) {
        rc = out.patchLength(start + length, length, static_cast<uint64_t>(plan.total - length));
    }
    return rc;
}

}  // namespace pxpsd

#include "layers/channels.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "base/failure.h"
#include "layers/channel_rows.h"
#include "layers/samples.h"
#include "psd/layout.h"
#include "psd/limits.h"
#include "psd/packbits.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr int32_t kStorageKind = 1;
constexpr int64_t kPackedRowFactor = 3;
constexpr uint64_t kCompressionCodeBytes = 2;

bool isZip(uint16_t code) { return code == kCompressionZip || code == kCompressionZipPrediction; }

int32_t rowCountBytes(uint16_t version) { return widthsFor(version).rowCount; }

// One entry of a run-length row table: signed 2 bytes, or 4 in version 2.
int64_t loadRowLength(const uint8_t* p, int32_t bytes) {
    // The sign of a 2-byte entry is kept so that callers can refuse it: 0xFFFF gives -1. A 4-byte
    // entry is unsigned, so 0xFFFFFFFF gives 4294967295 and is caught only by an upper limit.
    return bytes == 2 ? int64_t{loadI16(p)} : int64_t{loadU32(p)};
}

// The texts name the bounds a channel is held to.
static_assert(limits::kMaxChannelLength == uint64_t{1} << 62);
static_assert(limits::kMaxLayerSide == 2147483647);
static_assert(limits::kMaxInflateRatio == 1040);

// The compressed bytes of a ZIP channel after its code.
int32_t zipPayload(const ChannelEntry& entry, int64_t& bytes) {
    const uint64_t length = entry.storedLength;
    if (length < kCompressionCodeBytes) return RC_BAD_FORMAT;
    if (length > limits::kMaxChannelLength)
        return refuse(RC_BAD_FORMAT, "a channel longer than the module's 4 EiB limit");
    bytes = static_cast<int64_t>(length - kCompressionCodeBytes);
    return RC_SUCCESS;
}

// The edges of the rectangle a channel's data cover.
struct Edges {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
};

int32_t channelEdges(const TreeNode& node, int16_t id, Edges& e) {
    const ChannelRect* rect = nullptr;
    if (id == kChannelUserMask && node.maskRect.present) rect = &node.maskRect;
    if (id == kChannelRealUserMask) {
        if (!node.realMaskRect.present) return RC_BAD_FORMAT;
        rect = &node.realMaskRect;
    }
    e = rect != nullptr ? Edges{rect->top, rect->left, rect->bottom, rect->right}
                        : Edges{node.top, node.left, node.bottom, node.right};
    return RC_SUCCESS;
}

int32_t sizeOf(const Edges& e, ChannelSize& size) {
    int64_t width = int64_t{e.right} - e.left;
    int64_t height = int64_t{e.bottom} - e.top;
    if (width < 0 || height < 0) return RC_BAD_FORMAT;
    if (width > limits::kMaxLayerSide || height > limits::kMaxLayerSide)
        return refuse(RC_BAD_FORMAT, "a layer side beyond the module's 2,147,483,647-pixel limit");
    size.width = width;
    size.height = height;
    return RC_SUCCESS;
}

// The size of the data an earlier layer stores for a channel. Real files
// hold layers with an inverted side (a bottom above the top) beside an empty
// one; such a side stores nothing, so it counts as 0 here.
int32_t storedChannelSize(const TreeNode& node, int16_t id, ChannelSize& size) {
    Edges e;
    if (int32_t rc = channelEdges(node, id, e); rc != RC_SUCCESS) return rc;
    if (e.bottom < e.top) e.bottom = e.top;
    if (e.right < e.left) e.right = e.left;
    return sizeOf(e, size);
}

// The bytes of a raw channel of this rectangle. Its sides are the file's
// word: their product may not fit in 64 bits.
int32_t rawChannelBytes(const ChannelSize& size, int32_t sampleBytes, int64_t& bytes) {
    if (__builtin_mul_overflow(size.width, size.height, &bytes) ||
        __builtin_mul_overflow(bytes, int64_t{sampleBytes}, &bytes))
        return RC_BAD_FORMAT;
    return RC_SUCCESS;
}

// Channels for which this holds are measured with clamped sides and passed over, both when
// checking and when decoding.
bool isUserMask(int16_t id) { return id == kChannelUserMask || id == kChannelRealUserMask; }

// The row-length table of a channel of the requested layer, in one read; a
// table the file cannot deliver is a format fault, not a read failure.
int32_t readRowTable(FileReader& in, int64_t height, int32_t entryBytes, KrnBlock<uint8_t>& table) {
    // The height is at most 2147483647 and an entry at most 4 bytes, so the product fits in 64
    // bits; allocate refuses one beyond 32 bits, which then shows as RC_NO_MEMORY.
    if (!table.allocate(static_cast<uint64_t>(height) * entryBytes)) return RC_NO_MEMORY;
    if (in.read(table.get(), height * entryBytes) != RC_SUCCESS) return RC_BAD_FORMAT;
    return RC_SUCCESS;
}

int32_t passOverZip(FileReader& in, const ChannelEntry& entry) {
    int64_t payload = 0;
    if (int32_t rc = zipPayload(entry, payload); rc != RC_SUCCESS) return rc;
    return skipBytes(in, payload);
}

// How a channel that is not decoded is passed over. The two users have
// always differed, and their results are relied on: the masks of the
// requested layer read their row table in one read (a table the file
// cannot hold fails as an allocation) and call an unknown compression
// RC_BAD_COMPRESSION; the channels of earlier layers read their row counts
// one by one and call it RC_BAD_FORMAT.
struct PassOver {
    int32_t unknownCompression;
    bool wholeRowTable;
};
constexpr PassOver kRequestedMask{RC_BAD_COMPRESSION, true};
constexpr PassOver kEarlierLayer{RC_BAD_FORMAT, false};

// The sum of a run-length channel's row lengths, from its row table.
int32_t sumRowLengths(FileReader& in, int64_t height, int32_t rowEntry, bool wholeTable, int64_t& sum) {
    sum = 0;
    if (wholeTable) {
        KrnBlock<uint8_t> table;
        if (int32_t rc = readRowTable(in, height, rowEntry, table); rc != RC_SUCCESS) return rc;
        for (int64_t r = 0; r < height; ++r) sum += loadRowLength(table.get() + r * rowEntry, rowEntry);
        return RC_SUCCESS;
    }
    uint8_t bytes[4];
    for (int64_t r = 0; r < height; ++r) {
        if (int32_t rc = in.read(bytes, rowEntry); rc != RC_SUCCESS) return rc;
        sum += loadRowLength(bytes, rowEntry);
    }
    return RC_SUCCESS;
}

// Passes over one channel whose compression code was just read: raw by its
// rectangle, run-length by its row table, ZIP by the stored length.
int32_t passOverChannelData(FileReader& in, uint16_t code, uint16_t version, const ChannelEntry& entry,
                            const ChannelSize& size, int32_t sampleBytes, const PassOver& how) {
    if (code == kCompressionRaw) {
        int64_t bytes = 0;
        if (int32_t rc = rawChannelBytes(size, sampleBytes, bytes); rc != RC_SUCCESS) return rc;
        return skipBytes(in, bytes);
    }
    if (isZip(code)) return passOverZip(in, entry);
    if (code != kCompressionRle) return how.unknownCompression;
    int64_t sum = 0;
    if (int32_t rc = sumRowLengths(in, size.height, rowCountBytes(version), how.wholeRowTable, sum); rc != RC_SUCCESS)
        return rc;
    if (sum < 0) return RC_BAD_FORMAT;
    return skipBytes(in, sum);
}

// Passes over one channel of a layer before the requested one; the row
// lengths are read one by one, so no table is held.
int32_t passOverEarlierChannel(FileReader& in, uint16_t version, const ChannelEntry& entry, const ChannelSize& size,
                               int32_t sampleBytes) {
    uint16_t code = 0;
    if (int32_t rc = in.readU16(code); rc != RC_SUCCESS) return rc;
    return passOverChannelData(in, code, version, entry, size, sampleBytes, kEarlierLayer);
}

int32_t passOverLayer(FileReader& in, const LayerTree& tree, int32_t index, int32_t sampleBytes) {
    const TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    const ChannelEntry* entries = tree.channelsOf(index);
    for (uint32_t k = 0; k < node.channelCount; ++k) {
        ChannelSize size;
        if (int32_t rc = storedChannelSize(node, entries[k].id, size); rc != RC_SUCCESS) return rc;
        if (int32_t rc = passOverEarlierChannel(in, tree.version, entries[k], size, sampleBytes); rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

// The run-length rows of a channel, checked as the row source reads them: a
// row length it would refuse, or packed bytes past the file's end.
int32_t checkRleRows(FileReader& in, const ChannelSize& size, int32_t sampleBytes, int32_t entry, int64_t fileEnd) {
    const int64_t packedBytes = size.width * sampleBytes * kPackedRowFactor;
    KrnBlock<uint8_t> table;
    if (int32_t rc = readRowTable(in, size.height, entry, table); rc != RC_SUCCESS) return rc;
    int64_t at = 0;
    if (int32_t rc = tellPosition(in, at); rc != RC_SUCCESS) return rc;
    for (int64_t r = 0; r < size.height; ++r) {
        const int64_t length = loadRowLength(table.get() + r * entry, entry);
        if (length < 0 || length > packedBytes) return RC_BAD_FORMAT;
        at += length;
        if (at > fileEnd) return RC_NO_MEMORY;  // what such a file has always given
    }
    return seekTo(in, at);
}

// A ZIP channel's stream must lie in the file and be long enough to
// inflate to its rectangle at all.
int32_t checkZip(FileReader& in, const ChannelEntry& entry, const ChannelSize& size, int32_t sampleBytes,
                 int64_t fileEnd) {
    int64_t payload = 0;
    if (int32_t rc = zipPayload(entry, payload); rc != RC_SUCCESS) return rc;
    int64_t at = 0;
    if (int32_t rc = tellPosition(in, at); rc != RC_SUCCESS) return rc;
    if (payload > fileEnd - at) return RC_READ_FAILED;
    const uint64_t raw = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) * sampleBytes;
    if (raw > static_cast<uint64_t>(payload) * limits::kMaxInflateRatio + limits::kInflateSlack)
        return refuse(RC_BAD_FORMAT, "a zip channel inflating beyond the module's 1,040 bytes a byte");
    return skipBytes(in, payload);
}

int32_t checkChannel(FileReader& in, const TreeNode& node, uint16_t version, const ChannelEntry& entry,
                     int32_t sampleBytes, int64_t fileEnd) {
    const int16_t id = entry.id;
    ChannelSize size;
    int32_t rc = isUserMask(id) ? storedChannelSize(node, id, size) : channelSize(node, id, size);
    if (rc != RC_SUCCESS) return rc;
    uint16_t code = 0;
    if (rc = in.readU16(code); rc != RC_SUCCESS) return rc;
    if (isUserMask(id)) return passOverChannelData(in, code, version, entry, size, sampleBytes, kRequestedMask);
    if (code == kCompressionRle) return checkRleRows(in, size, sampleBytes, rowCountBytes(version), fileEnd);
    if (isZip(code)) return checkZip(in, entry, size, sampleBytes, fileEnd);
    if (code != kCompressionRaw) return RC_BAD_COMPRESSION;
    int64_t bytes = 0;
    if (rc = rawChannelBytes(size, sampleBytes, bytes); rc != RC_SUCCESS) return rc;
    int64_t at = 0;
    if (rc = tellPosition(in, at); rc != RC_SUCCESS) return rc;
    if (bytes > fileEnd - at) return RC_READ_FAILED;
    return skipBytes(in, bytes);
}

// Hands on any count other than the width as the result, so a decoder stops at the first row the
// bitmap did not take in full.
int32_t storeRow(BitmapHandle& plane, const uint8_t* row, int64_t r, int64_t width) {
    const int32_t w = static_cast<int32_t>(width);
    int32_t stored = KrnPutBitmapRowPart(&plane, row, static_cast<int32_t>(r), 0, w);
    if (stored == w) return RC_SUCCESS;
    // A short count is the result; one that reads as success is not.
    return stored == RC_SUCCESS ? RC_FAILURE : stored;
}

// How one channel's stored rows become the bytes of its plane.
struct PlaneForm {
    int32_t sampleBytes = 1;
    bool colour = true;  // floats pass through the display transfer
    uint16_t version;    // the file's, never left to a default
};

// One channel's rows, from the one row source of layer channels, into its
// plane; a ZIP stream must end exactly at the rectangle's last row.
int32_t decodePlane(int32_t file, BitmapHandle& plane, const ChannelSpot& spot, const ChannelEntry& entry,
                    const ChannelSize& size, const PlaneForm& form) {
    ChannelRows rows;
    if (int32_t rc = rows.open(file, spot, entry, size, form.sampleBytes, form.version); rc != RC_SUCCESS) return rc;
    const uint64_t rowBytes = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(form.sampleBytes);
    KrnBlock<uint8_t> narrowed;
    if (form.sampleBytes != 1 && !narrowed.allocate(rowBytes == 0 ? 1 : rowBytes)) return RC_NO_MEMORY;
    for (int64_t r = 0; r < size.height; ++r) {
        const uint8_t* row = nullptr;
        if (int32_t rc = rows.readRow(row); rc != RC_SUCCESS) return rc;
        if (form.sampleBytes != 1) {
            std::memcpy(narrowed.get(), row, static_cast<size_t>(rowBytes));
            narrowRow(narrowed.get(), size.width, form.sampleBytes, form.colour);
            row = narrowed.get();
        }
        if (int32_t rc = storeRow(plane, row, r, size.width); rc != RC_SUCCESS) return rc;
    }
    return rows.finish();
}

// The casts cannot lose anything, because sizeOf limits both sides to the int32_t range.
int32_t createPlane(BitmapHandle& plane, const ChannelSize& size) {
    int32_t rc = KrnInitBitmap(&plane, PX_BITMAP_STRUCT_SIZE, static_cast<int32_t>(size.width),
                               static_cast<int32_t>(size.height), 8);
    if (rc != RC_SUCCESS) return rc;
    return KrnAllocateBitmap(&plane, kStorageKind);
}

// Planes start out white, and those of the user masks stay so, because decodeChannels writes no
// rows into them.
int32_t whitenPlane(BitmapHandle& plane) {
    KrnPrepareBitmap(&plane);
    KrnSetGrayPalette(&plane);
    plane.colors = kPaletteEntries;
    return KrnFillBitmap(&plane, kWhite);
}

}  // namespace

int32_t layerSampleBytes(int16_t depth) {
    if (depth == 8) return 1;
    if (depth == 16) return 2;
    if (depth == 32) return 4;
    // Any other depth gives 0, which callers have to treat as unsupported before they size rows
    // with it.
    return 0;
}

int32_t layerSize(const TreeNode& node, ChannelSize& size) {
    return sizeOf(Edges{node.top, node.left, node.bottom, node.right}, size);
}

int32_t channelSize(const TreeNode& node, int16_t id, ChannelSize& size) {
    Edges e;
    if (int32_t rc = channelEdges(node, id, e); rc != RC_SUCCESS) return rc;
    return sizeOf(e, size);
}

// Drops any earlier planes first. The new handles are not usable yet: `prepared` stays 0 until
// createChannelPlanes has zeroed them one by one.
bool ChannelPlanes::allocate(uint32_t count) {
    release();
    if (!array_.allocate(uint64_t{count} * sizeof(BitmapHandle))) return false;
    count_ = count;
    return true;
}

void ChannelPlanes::release() {
    // Goes by `prepared`, not by the count, so handles that were never initialised are left alone.
    // Resetting both numbers makes a second call harmless.
    for (uint32_t k = 0; k < prepared; ++k) {
        KrnReleaseBitmap(&array_[k]);
        KrnFreeBitmap(&array_[k]);
    }
    prepared = 0;
    count_ = 0;
    array_.reset();
}

int32_t seekLayerChannelData(const LayerTree& tree, int32_t index, int32_t file, int32_t sampleBytes) {
    FileReader in(file, tree.version);
    if (int32_t rc = seekTo(in, tree.nodes[static_cast<size_t>(tree.count - 1)].extraEnd); rc != RC_SUCCESS) return rc;
    for (int32_t i = 0; i < index; ++i) {
        if (int32_t rc = passOverLayer(in, tree, i, sampleBytes); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

int32_t locateChannelData(const LayerTree& tree, int32_t index, int32_t file, int32_t sampleBytes, ChannelSpot* spots) {
    const TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    const ChannelEntry* entries = tree.channelsOf(index);
    FileReader in(file, tree.version);
    int64_t at = 0;
    if (int32_t rc = tellPosition(in, at); rc != RC_SUCCESS) return rc;
    const int64_t fileEnd = in.size();
    if (fileEnd < 0) return RC_READ_FAILED;
    for (uint32_t k = 0; k < node.channelCount; ++k) {
        if (int32_t rc = seekTo(in, at); rc != RC_SUCCESS) return rc;
        if (int32_t rc = in.readU16(spots[k].code); rc != RC_SUCCESS) return rc;
        spots[k].dataPos = at + kCompressionCodeBytes;
        if (int32_t rc = seekTo(in, at); rc != RC_SUCCESS) return rc;
        // Checked as the layer load checks them, so both refuse alike.
        if (int32_t rc = checkChannel(in, node, tree.version, entries[k], sampleBytes, fileEnd); rc != RC_SUCCESS)
            return rc;
        if (int32_t rc = tellPosition(in, at); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

int32_t createChannelPlanes(ChannelPlanes& planes, const TreeNode& node) {
    ChannelSize size;
    if (int32_t rc = layerSize(node, size); rc != RC_SUCCESS) return rc;
    for (uint32_t k = 0; k < planes.count(); ++k) {
        BitmapHandle& plane = planes.planes()[k];
        std::memset(&plane, 0, sizeof plane);
        planes.prepared = k + 1;
        if (int32_t rc = createPlane(plane, size); rc != RC_SUCCESS) return rc;
        if (int32_t rc = whitenPlane(plane); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

int32_t decodeChannels(ChannelPlanes& planes, const LayerTree& tree, int32_t index, int32_t file, int32_t sampleBytes,
                       const ChannelSpot* spots) {
    const TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    const ChannelEntry* entries = tree.channelsOf(index);
    ChannelSize size;
    if (int32_t rc = layerSize(node, size); rc != RC_SUCCESS) return rc;
    for (uint32_t k = 0; k < planes.count(); ++k) {
        // The masks were checked with the other channels; their planes stay white.
        const int16_t id = entries[k].id;
        if (isUserMask(id)) continue;
        const PlaneForm form{sampleBytes, id >= 0, tree.version};
        if (int32_t rc = decodePlane(file, planes.planes()[k], spots[k], entries[k], size, form); rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

}  // namespace pxpsd

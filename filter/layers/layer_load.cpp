#include "layers/layer_load.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "base/deliver.h"
#include "layers/merge.h"
#include "psd/layer_name.h"
#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr int32_t kConvertMethod = 6;

// The name, opacity, clipping and blend key of the record into `info`.
int32_t readLayerFields(FileReader& in, const TreeNode& node, LayerInfo& info) {
    if (int32_t rc = seekTo(in, node.extraStart); rc != RC_SUCCESS) return rc;
    const uint32_t extraLength = static_cast<uint32_t>(node.extraEnd - node.extraStart);
    if (int32_t rc = readLayerName(in, node.extraStart, extraLength, info.name); rc != RC_SUCCESS) return rc;
    info.opacity = node.opacity;
    info.clipping = node.clipping;
    std::memcpy(info.blendKey, node.blendKey, 4);
    return RC_SUCCESS;
}

int32_t buildPlanes(BitmapHandle& layer, LayerInfo& info, const LayerTree& tree, int32_t file, int32_t index,
                    int16_t mode, int32_t sampleBytes) {
    const TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    ChannelPlanes planes;
    if (!planes.allocate(node.channelCount)) return RC_NO_MEMORY;
    if (int32_t rc = seekLayerChannelData(tree, index, file, sampleBytes); rc != RC_SUCCESS) return rc;
    KrnBlock<ChannelSpot> spots;
    if (!spots.allocate(uint64_t{node.channelCount} * sizeof(ChannelSpot) + 1)) return RC_NO_MEMORY;
    if (int32_t rc = locateChannelData(tree, index, file, sampleBytes, spots.get()); rc != RC_SUCCESS) return rc;
    if (int32_t rc = createChannelPlanes(planes, node); rc != RC_SUCCESS) return rc;
    if (int32_t rc = decodeChannels(planes, tree, index, file, sampleBytes, spots.get()); rc != RC_SUCCESS) return rc;
    return mergeChannels(layer, info.transparency, PX_BITMAP_STRUCT_SIZE, planes, tree.channelsOf(index), mode);
}

// Hands the converted layer bitmap to the host row by row. The row buffer
// is as wide as the wider of the layer's and the target's rows, so a host
// that reads its own row length never reads past the buffer.
int32_t deliverLayerRows(const LoadRequest& request, const BitmapHandle& layer) {
    const int32_t lineBytes = layer.bytesPerLine;
    int64_t bufferBytes = lineBytes;
    if (request.bitmap->bytesPerLine > bufferBytes) bufferBytes = request.bitmap->bytesPerLine;
    KrnBlock<uint8_t> row;
    if (!row.allocate(static_cast<uint64_t>(bufferBytes))) return RC_NO_MEMORY;
    for (int32_t y = 0; y < layer.height; ++y) {
        std::memset(row.get(), 0, static_cast<size_t>(bufferBytes));
        if (KrnGetBitmapRowPart(&layer, row.get(), y, 0, lineBytes) != lineBytes) return RC_FAILURE;
        if (int32_t rc = deliverRow(request, row.get(), y, layer.height); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// Decodes, converts and delivers; the layer bitmap is released by the caller.
int32_t decodeAndDeliver(const LoadRequest& request, BitmapHandle& layer, const LayerTree& tree, int32_t file,
                         int16_t mode, int16_t depth) {
    LayerInfo& info = *request.layerInfo;
    if (int32_t rc = decodeLayer(layer, info, tree, file, request.layerIndex, mode, depth); rc != RC_SUCCESS) return rc;
    // A failed conversion would leave rows of another form than the target's.
    if (int32_t rc = KrnConvertBitmap(&layer, &layer, layer.structSize, request.bitmap->bitsPerPixel, kConvertMethod, 0,
                                      0, 0, 0, 0);
        rc != RC_SUCCESS)
        return rc;
    return deliverLayerRows(request, layer);
}

bool isEmpty(const TreeNode& r) { return r.left == r.right || r.top == r.bottom; }

}  // namespace

int32_t decodeLayer(BitmapHandle& layer, LayerInfo& info, const LayerTree& tree, int32_t file, int32_t index,
                    int16_t mode, int16_t depth) {
    const int32_t sampleBytes = layerSampleBytes(depth);
    if (sampleBytes == 0) return RC_BAD_FORMAT;
    FileReader in(file, tree.version);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = readLayerFields(in, tree.nodes[static_cast<size_t>(index)], info); rc != RC_SUCCESS) return rc;
    if (int32_t rc = buildPlanes(layer, info, tree, file, index, mode, sampleBytes); rc != RC_SUCCESS) return rc;
    return seekTo(in, back);
}

int32_t readLayerRecords(int32_t file, int32_t index, LayerTree& tree) {
    int16_t stored = 0;
    if (int32_t rc = readLayerCount(file, stored); rc != RC_SUCCESS) return rc;
    const int32_t count = stored < 0 ? -int32_t{stored} : stored;
    if (count == 0) return RC_BAD_PARAMETER;
    if (index < 0 || index >= count) return RC_LAYER_INDEX;
    uint16_t version = 0;
    if (int32_t rc = readFileVersion(file, version); rc != RC_SUCCESS) return rc;
    return readLayerTree(file, version, tree, TreeDetail::kRecords);
}

int32_t loadLayer(const LoadRequest& request, int32_t file, int16_t mode, int16_t depth) {
    LayerInfo& info = *request.layerInfo;
    if (info.structSize != PX_LAYERINFO_STRUCT_SIZE) return RC_BAD_PARAMETER;
    KrnBlock<BitmapHandle> layer;
    if (!layer.allocate(sizeof(BitmapHandle))) return RC_NO_MEMORY;
    std::memset(layer.get(), 0, sizeof(BitmapHandle));
    ScopeExit releaseLayer([&layer] {
        KrnReleaseBitmap(layer.get());
        KrnFreeBitmap(layer.get());
    });

    LayerTree tree;
    if (int32_t rc = readLayerRecords(file, request.layerIndex, tree); rc != RC_SUCCESS) return rc;
    const TreeNode& record = tree.nodes[static_cast<size_t>(request.layerIndex)];
    if (isEmpty(record)) return RC_SUCCESS;
    if (int32_t rc = decodeAndDeliver(request, *layer.get(), tree, file, mode, depth); rc != RC_SUCCESS) {
        KrnFreeBitmap(request.bitmap);
        return rc;
    }
    info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    info.left = record.left;
    info.top = record.top;
    return RC_SUCCESS;
}

}  // namespace pxpsd

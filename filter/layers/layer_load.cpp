#include "layers/layer_load.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "layers/layer_name.h"
#include "layers/merge.h"
#include "load/deliver.h"
#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr int32_t kConvertMethod = 6;

// The blend fields after the channel information, up to the extra data.
struct BlendFields {
    char key[4] = {};
    uint8_t opacity = 0;
    uint8_t clipping = 0;
    uint32_t extraLength = 0;
};

int32_t readBlendFields(FileReader& in, BlendFields& fields) {
    uint8_t bytes[kBlendFields + 4];
    if (int32_t rc = in.read(bytes, sizeof bytes); rc != RC_SUCCESS) return rc;
    std::memcpy(fields.key, bytes + 4, 4);  // after the blend signature
    fields.opacity = bytes[8];
    fields.clipping = bytes[9];
    fields.extraLength = loadU32(bytes + kBlendFields);
    return RC_SUCCESS;
}

// Reads the blend fields and the name into `info`; the file stands just
// after the channel information.
int32_t readLayerFields(FileReader& in, LayerInfo& info) {
    BlendFields fields;
    if (int32_t rc = readBlendFields(in, fields); rc != RC_SUCCESS) return rc;
    int64_t extraStart = 0;
    if (int32_t rc = tellPosition(in, extraStart); rc != RC_SUCCESS) return rc;
    if (int32_t rc = readLayerName(in, extraStart, fields.extraLength, info.name); rc != RC_SUCCESS)
        return rc;
    info.opacity = fields.opacity;
    info.clipping = fields.clipping;
    std::memcpy(info.blendKey, fields.key, 4);
    return RC_SUCCESS;
}

int32_t buildPlanes(BitmapHandle& layer, LayerInfo& info, const LayerTable& table, int32_t file,
                    int32_t index, int16_t mode, int32_t sampleBytes, const ChannelInfo* infos) {
    const LayerRecord& record = table.records[index];
    const LayerRecord& last = table.records[table.layerCount - 1];
    ChannelPlanes planes;
    if (!planes.allocate(record.channelCount)) return RC_NO_MEMORY;
    if (int32_t rc = seekLayerChannelData(last, table, index, file, sampleBytes); rc != RC_SUCCESS) return rc;
    if (int32_t rc = checkChannelData(record, infos, record.channelCount, file, sampleBytes); rc != RC_SUCCESS)
        return rc;
    if (int32_t rc = createChannelPlanes(planes, record); rc != RC_SUCCESS) return rc;
    if (int32_t rc = decodeChannels(planes, record, infos, file, sampleBytes); rc != RC_SUCCESS) return rc;
    return mergeChannels(layer, info.transparency, PX_BITMAP_STRUCT_SIZE, planes, infos, mode);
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
int32_t decodeAndDeliver(const LoadRequest& request, BitmapHandle& layer, const LayerTable& table,
                         int32_t file, int16_t mode, int16_t depth) {
    LayerInfo& info = *request.layerInfo;
    if (int32_t rc = decodeLayer(layer, info, table, file, request.layerIndex, mode, depth);
        rc != RC_SUCCESS)
        return rc;
    // A failed conversion would leave rows of another form than the target's.
    if (int32_t rc = KrnConvertBitmap(&layer, &layer, layer.structSize, request.bitmap->bitsPerPixel,
                                      kConvertMethod, 0, 0, 0, 0, 0);
        rc != RC_SUCCESS)
        return rc;
    return deliverLayerRows(request, layer);
}

bool isEmpty(const LayerRecord& r) { return r.left == r.right || r.top == r.bottom; }

}  // namespace

int32_t decodeLayer(BitmapHandle& layer, LayerInfo& info, const LayerTable& table, int32_t file,
                    int32_t index, int16_t mode, int16_t depth) {
    const int32_t sampleBytes = layerSampleBytes(depth);
    if (sampleBytes == 0) return RC_BAD_FORMAT;
    FileReader in(file, table.records[index].version);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    KrnBlock<ChannelInfo> infos;
    if (int32_t rc = readChannelInfo(table.records[index], file, infos); rc != RC_SUCCESS) return rc;
    if (int32_t rc = readLayerFields(in, info); rc != RC_SUCCESS) return rc;
    if (int32_t rc = buildPlanes(layer, info, table, file, index, mode, sampleBytes, infos.get());
        rc != RC_SUCCESS)
        return rc;
    return seekTo(in, back);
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

    LayerTable table;
    if (int32_t rc = readLayerTable(table, file); rc != RC_SUCCESS) return rc;
    if (table.layerCount == 0) return RC_BAD_PARAMETER;
    if (request.layerIndex < 0 || request.layerIndex >= table.layerCount) return RC_LAYER_INDEX;
    KrnBlock<LayerRecord> records;
    if (!records.allocate(uint64_t{table.layerCount} * sizeof(LayerRecord))) return RC_NO_MEMORY;
    table.records = records.get();
    if (int32_t rc = readLayerTable(table, file); rc != RC_SUCCESS) return rc;

    const LayerRecord& record = records[static_cast<size_t>(request.layerIndex)];
    if (isEmpty(record)) return RC_SUCCESS;
    if (int32_t rc = decodeAndDeliver(request, *layer.get(), table, file, mode, depth); rc != RC_SUCCESS) {
        KrnFreeBitmap(request.bitmap);
        return rc;
    }
    info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    info.left = record.left;
    info.top = record.top;
    return RC_SUCCESS;
}

}  // namespace pxpsd

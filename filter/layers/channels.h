// A layer's channel data: where they start, one 8-bit plane per channel,
// and the decoding of raw, run-length and ZIP channels into those planes.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "base/guards.h"
#include "psd/stream.h"
#include "psd/tree.h"

namespace pxpsd {

// The rectangle a channel's stored data cover.
struct ChannelSize {
    int64_t width = 0;
    int64_t height = 0;
};

// Stored bytes per sample for a layer of this header depth (8, 16 or 32
// bits); 0 for a depth whose layers are not loaded.
int32_t layerSampleBytes(int16_t depth);

// The layer rectangle's size. A negative side, or one the kernel's 32-bit
// bitmap fields cannot hold, is RC_BAD_FORMAT.
int32_t layerSize(const TreeNode& node, ChannelSize& size);

// The size of channel `id`'s data: the mask rectangle for the user mask of
// a layer with mask data, the real mask rectangle for the real user mask
// (RC_BAD_FORMAT when the mask data hold none), else the layer rectangle.
int32_t channelSize(const TreeNode& node, int16_t id, ChannelSize& size);

// The planes of one layer and the array that holds them; every plane that
// was set up is released, then the array, when the owner goes.
class ChannelPlanes {
public:
    ChannelPlanes() = default;
    ~ChannelPlanes() { release(); }
    ChannelPlanes(const ChannelPlanes&) = delete;
    ChannelPlanes& operator=(const ChannelPlanes&) = delete;

    bool allocate(uint32_t count);
    void release();
    BitmapHandle* planes() const { return array_.get(); }
    uint32_t count() const { return count_; }
    // Planes whose records were set up by the kernel so far.
    uint32_t prepared = 0;

private:
    KrnBlock<BitmapHandle> array_;
    uint32_t count_ = 0;
};

// Leaves the file at the first byte of layer `index`'s channel data, passing
// over the channel data of every layer before it.
int32_t seekLayerChannelData(const LayerTree& tree, int32_t index, int32_t file, int32_t sampleBytes);

// Where one channel's data are: its compression code and the position of
// the bytes after it.
struct ChannelSpot {
    uint16_t code = 0;
    int64_t dataPos = 0;
};

// Walks the requested layer's channel data (the file at their start),
// notes where each channel's data are and checks that the file holds every
// byte they claim, before any plane is made: a small file that declares a
// large layer fails here, with the code its decoding would give, instead of
// after planes of its declared size were allocated and filled. Leaves the
// file after the layer's data.
int32_t locateChannelData(const LayerTree& tree, int32_t index, int32_t file, int32_t sampleBytes, ChannelSpot* spots);

// One white 8-bit grey plane of the layer rectangle's size per channel.
int32_t createChannelPlanes(ChannelPlanes& planes, const TreeNode& node);

// Decodes every channel of the layer (located by locateChannelData) into
// its plane through the layer channel row source, 16-bit samples by their
// high byte and floats as display values; the planes of the user masks stay
// white.
int32_t decodeChannels(ChannelPlanes& planes, const LayerTree& tree, int32_t index, int32_t file, int32_t sampleBytes,
                       const ChannelSpot* spots);

}  // namespace pxpsd

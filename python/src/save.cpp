#include "save.h"

#include "host.h"

#include <cstring>

namespace pxpy {
namespace {

int32_t copyRow(void* context, uint32_t rowIndex, void* row) {
    const auto& held = *static_cast<const HeldRows*>(context);
    if (row == nullptr || rowIndex >= held.rows) return RC_BAD_PARAMETER;
    std::memcpy(row, held.data + size_t{rowIndex} * held.rowBytes, held.rowBytes);
    return RC_SUCCESS;
}

// A block must hold exactly the rows the module will ask for: it copies
// rowBytes of each without knowing where the block ends.
void checkRows(const SaveJob& job, const HeldRows& held, uint32_t width, uint32_t height, int32_t channels,
               const std::string& what) {
    const uint64_t rowBytes = uint64_t{width} * static_cast<uint64_t>(channels) * uint64_t(job.depth / 8);
    if (width == 0 || height == 0) return;
    if (held.data == nullptr || held.rows != height || held.rowBytes != rowBytes)
        fail(job.label,
             what + " does not hold " + std::to_string(width) + "x" + std::to_string(height) + " pixels of " +
                 std::to_string(channels) + " samples",
             RC_BAD_PARAMETER);
}

int32_t colourChannels(const SaveJob& job) { return job.colorMode == 1 ? 1 : 3; }

PxSaveLayer recordFor(const SaveJob& job, const SaveLayerJob& l) {
    checkRows(job, l.pixels, l.width, l.height, colourChannels(job) + (l.hasAlpha ? 1 : 0), "layer \"" + l.name + "\"");
    PxSaveLayer r{};
    r.structSize = sizeof r;
    r.name = l.name.c_str();
    r.left = l.left;
    r.top = l.top;
    r.width = l.width;
    r.height = l.height;
    r.hasAlpha = l.hasAlpha ? 1 : 0;
    r.opacity = l.opacity;
    r.clipping = l.clipping;
    r.flags = l.flags;
    std::memcpy(r.blendKey, l.blendKey.data(), 4);
    r.kind = l.kind;
    r.rows = l.width && l.height ? copyRow : nullptr;
    r.context = const_cast<HeldRows*>(&l.pixels);
    r.hasFillOpacity = l.fillOpacity ? 1 : 0;
    r.fillOpacity = l.fillOpacity.value_or(255);
    if (l.mask) {
        const SaveMask& m = *l.mask;
        checkRows(job, m.pixels, m.width, m.height, 1, "the mask of layer \"" + l.name + "\"");
        r.hasMask = 1;
        r.maskLeft = m.left;
        r.maskTop = m.top;
        r.maskWidth = m.width;
        r.maskHeight = m.height;
        r.maskDefaultColor = m.defaultColor;
        r.maskFlags = m.flags;
        r.maskRows = m.width && m.height ? copyRow : nullptr;
        r.maskContext = const_cast<HeldRows*>(&m.pixels);
    }
    return r;
}

}  // namespace

void saveDocument(const SaveJob& job) {
    if (job.depth != 8 && job.depth != 16) fail(job.label, "only 8 and 16 bits a sample are written", RC_BAD_PARAMETER);
    checkRows(job, job.composite, job.width, job.height, colourChannels(job) + (job.hasAlpha ? 1 : 0), "the image");
    std::vector<PxSaveLayer> layers;
    layers.reserve(job.layers.size());
    for (const SaveLayerJob& l : job.layers) layers.push_back(recordFor(job, l));
    PxSaveRequest r{};
    r.structSize = sizeof r;
    r.fileName = job.path.c_str();
    r.version = job.version;
    r.colorMode = job.colorMode;
    r.depth = job.depth;
    r.width = job.width;
    r.height = job.height;
    r.hasAlpha = job.hasAlpha ? 1 : 0;
    r.compression = job.compression;
    r.xResolution = job.xResolution;
    r.yResolution = job.yResolution;
    r.rows = copyRow;
    r.context = const_cast<HeldRows*>(&job.composite);
    r.layerCount = static_cast<int32_t>(layers.size());
    r.layers = layers.empty() ? nullptr : layers.data();
    if (job.profile) {
        r.profile = reinterpret_cast<const uint8_t*>(job.profile->data());
        r.profileSize = static_cast<uint32_t>(job.profile->size());
    }
    r.srgb = job.srgb ? 1 : 0;
    r.threads = job.threads;
    const int32_t rc = extensions().saveDocument(&r);
    if (rc != RC_SUCCESS) fail(job.label, "cannot write the document", rc);
}

}  // namespace pxpy

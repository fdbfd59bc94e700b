// The one PSD writer's head and merged image, and the extension's save:
// grey or RGB documents of 8 or 16 bits, with merged
// transparency, layers and folders, resolution and a colour profile, as
// version 1 or 2. Everything the request can be refused for is refused
// before the file exists; rows come from the host's callbacks, a plane at a
// time, so memory is a few rows whatever the size of the image.
#include <px/extension.h>
#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "base/guards.h"
#include "psd/layout.h"
#include "psd/resources.h"
#include "psd/stream.h"
#include "save/plan.h"
#include "save/save.h"

namespace pxpsd {

namespace {

// Opening truncates: an earlier, longer file must not keep its tail.
constexpr int32_t kCreateAccess = KRN_O_CREAT | KRN_O_RDWR | KRN_O_TRUNC;
constexpr int32_t kResourceBlockFixed = kResourceHeadBytes + kEmptyResourceName + kResourceSizeBytes;

// ---- Header and resources ---------------------------------------------------

// The header and its colour-mode data (an indexed save's palette).
int32_t writeHeader(FileWriter& out, const Plan& plan) {
    FileHeader h{};
    std::memcpy(h.signature, kSignature, sizeof kSignature);
    h.version = plan.version;
    h.channels = static_cast<int16_t>(plan.compositeChannels);
    h.rows = plan.height;
    h.columns = plan.width;
    h.depth = plan.depth;
    h.mode = plan.mode;
    h.colorModeLength = plan.colorModeBytes;
    uint8_t bytes[kHeaderAndLengthSize];
    encodeFileHeader(h, bytes);
    int32_t rc = out.write(bytes, sizeof bytes);
    if (rc != RC_SUCCESS || plan.colorModeBytes == 0) return rc;
    // The data go where a reader looks for them whatever was buffered.
    if (out.seek(kColorModeDataPos) != kColorModeDataPos) return RC_SEEK_FAILED;
    return out.write(plan.colorModeData, plan.colorModeBytes);
}

int32_t writeResourceHead(FileWriter& out, uint16_t id, uint32_t size) {
    int32_t rc = out.write(kResourceSignature, sizeof kResourceSignature);
    if (rc == RC_SUCCESS) rc = out.writeU16(id);
    if (rc == RC_SUCCESS) rc = out.writeU16(0);  // empty name, padded
    if (rc == RC_SUCCESS) rc = out.writeU32(size);
    return rc;
}

// Whole pixels per inch, the fraction of each 16.16 value left 0.
int32_t writeResolution(FileWriter& out, const Plan& plan) {
    uint8_t info[kResolutionDataSize] = {};
    storeU32(info + resolution::kHorizontal, static_cast<uint32_t>(plan.xResolution) << kFixedFractionBits);
    storeU16(info + resolution::kHorizontalUnit, kUnitInch);
    storeU16(info + resolution::kWidthUnit, kUnitInch);
    storeU32(info + resolution::kVertical, static_cast<uint32_t>(plan.yResolution) << kFixedFractionBits);
    storeU16(info + resolution::kVerticalUnit, kUnitInch);
    storeU16(info + resolution::kHeightUnit, kUnitInch);
    int32_t rc = writeResourceHead(out, kResolutionResourceId, kResolutionDataSize);
    return rc == RC_SUCCESS ? out.write(info, sizeof info) : rc;
}

// The profile's bytes as they are, padded to an even size.
int32_t writeProfile(FileWriter& out, const Plan& plan) {
    int32_t rc = writeResourceHead(out, kResourceIccProfile, plan.profileSize);
    if (rc == RC_SUCCESS) rc = out.write(plan.profile, plan.profileSize);
    if (rc == RC_SUCCESS && plan.profileSize % 2 != 0) rc = out.writeU8(0);
    return rc;
}

int32_t writeResources(FileWriter& out, const Plan& plan) {
    uint64_t length = kResourceBlockFixed + kResolutionDataSize;
    if (plan.profileSize > 0) length += kResourceBlockFixed + plan.profileSize + plan.profileSize % 2;
    int32_t rc = out.writeU32(static_cast<uint32_t>(length));
    if (rc == RC_SUCCESS) rc = writeResolution(out, plan);
    if (rc == RC_SUCCESS && plan.profileSize > 0) rc = writeProfile(out, plan);
    return rc;
}

}  // namespace

int32_t writeHead(FileWriter& out, const Plan& plan) {
    int32_t rc = writeHeader(out, plan);
    return rc == RC_SUCCESS ? writeResources(out, plan) : rc;
}

int32_t writeComposite(FileWriter& out, const Plan& plan, PlaneFeed& source) {
    PlaneShape shape{plan.compositeChannels, plan.height, plan.compositeRow(), plan.sampleBytes};
    int64_t written = 0;
    return writePlanes(out, plan, plan.compositeCompression, source, shape, plan.threads, written);
}

namespace {

// The host's interleaved rows as the composite's planes, colours matted on
// white when the last sample is transparency.
int32_t writeHostComposite(FileWriter& out, const Plan& plan, const PxSaveRequest& r) {
    HostPlanes source(r.rows, r.context, r.width, plan.compositeChannels, plan.sampleBytes);
    const int32_t order[kMaxSamples] = {0, 1, 2, 3};
    int32_t rc = source.open();
    if (rc != RC_SUCCESS) return rc;
    source.mapPlanes(order, plan.compositeChannels);
    if (plan.compositeAlpha) source.matteOnWhite();
    return writeComposite(out, plan, source);
}

int32_t writeDocument(FileWriter& out, const Plan& plan, const PxSaveRequest& r) {
    int32_t rc = writeHead(out, plan);
    if (rc == RC_SUCCESS) rc = writeLayerAndMask(out, plan);
    if (rc == RC_SUCCESS) rc = writeHostComposite(out, plan, r);
    return rc;
}

}  // namespace

int32_t saveDocument(const PxSaveRequest& request) {
    Plan plan;
    int32_t rc = planSave(request, plan);
    if (rc != RC_SUCCESS) return rc;
    KrnFileGuard file(KrnOpenFile(request.fileName, kCreateAccess, KRN_S_IWRITE));
    if (!file.valid()) return RC_CREATE_FAILED;
    FileWriter out(file.get());
    rc = writeDocument(out, plan, request);
    if (rc != RC_SUCCESS) return rc;
    // Writes are buffered: a flush that fails on close is a failed save.
    return file.close() == RC_SUCCESS ? RC_SUCCESS : RC_WRITE_FAILED;
}

}  // namespace pxpsd

// The extension entry points: each checks its records' sizes, works on full
// local copies, and writes back only what the host's records hold. No
// exception leaves the module.
#include <px/extension.h>

#include "ext/document.h"
#include "ext/record.h"

namespace {

constexpr uint32_t kCapabilities =
    PX_CAN_U16 | PX_CAN_F32 | PX_CAN_RENDER | PX_CAN_PROFILES | PX_CAN_SAVE_EX | PX_CAN_PSB | PX_CAN_LAYER_TREE;

// The callable runs behind a C interface, where an exception must not unwind into the host, so
// whatever it throws becomes RC_FAILURE and its details are lost. The entry points do their
// argument checks before calling this, since those only compare pointers and sizes.
template <typename F>
int32_t guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        return RC_FAILURE;
    }
}

}  // namespace

extern "C" {

PX_MODULE_EXPORT int32_t pxExtensionInfo(PxExtensionInfo* info) {
    if (info == nullptr || !pxpsd::validRecordSize<PxExtensionInfo>(info->structSize, sizeof(PxExtensionInfo)))
        return RC_BAD_PARAMETER;
    // Starting from the host's own record means that fields not set below go back as the host sent
    // them.
    PxExtensionInfo local = pxpsd::readRecord(*info);
    local.version = PX_EXTENSION_VERSION;
    local.capabilities = kCapabilities;
    pxpsd::writeRecord(*info, local);
    return RC_SUCCESS;
}

PX_MODULE_EXPORT int32_t pxOpenDocument(const PxOpenRequest* request, PxDocument** document) {
    // Cleared before any check, so a host that ignores the result of a rejected request finds null
    // and not a stale pointer.
    if (document != nullptr) *document = nullptr;
    if (request == nullptr || document == nullptr ||
        !pxpsd::validRecordSize<PxOpenRequest>(request->structSize, sizeof(PxOpenRequest)))
        return RC_BAD_PARAMETER;
    return guarded([&] {
        const PxOpenRequest local = pxpsd::readRecord(*request);
        return pxpsd::openDocument(local, *document);
    });
}

PX_MODULE_EXPORT void pxCloseDocument(PxDocument* document) {
    guarded([&] {
        // guarded needs an int32_t from its callable; the entry point returns nothing, so a
        // failure while closing is dropped here.
        pxpsd::closeDocument(document);
        return RC_SUCCESS;
    });
}

PX_MODULE_EXPORT int32_t pxDescribeDocument(PxDocument* document, PxDocumentInfo* info) {
    if (document == nullptr || info == nullptr ||
        !pxpsd::validRecordSize<PxDocumentInfo>(info->structSize, sizeof(PxDocumentInfo)))
        return RC_BAD_PARAMETER;
    return guarded([&] {
        PxDocumentInfo local = pxpsd::readRecord(*info);
        const int32_t rc = pxpsd::describeDocument(*document, local);
        // On failure the host's record stays untouched and never shows a half-filled description.
        if (rc == RC_SUCCESS) pxpsd::writeRecord(*info, local);
        return rc;
    });
}

PX_MODULE_EXPORT int32_t pxDescribeLayer(PxDocument* document, int32_t index, PxLayerDescription* layer) {
    if (document == nullptr || layer == nullptr ||
        !pxpsd::validRecordSize<PxLayerDescription>(layer->structSize, sizeof(PxLayerDescription)))
        return RC_BAD_PARAMETER;
    return guarded([&] {
        PxLayerDescription local = pxpsd::readRecord(*layer);
        const int32_t rc = pxpsd::describeLayer(*document, index, local);
        if (rc == RC_SUCCESS) pxpsd::writeRecord(*layer, local);
        return rc;
    });
}

PX_MODULE_EXPORT int32_t pxGetProfile(PxDocument* document, void* buffer, uint32_t capacity, uint32_t* size) {
    // A null buffer is accepted as long as the capacity is 0, so a host can make the call without
    // having a buffer yet; the size pointer is required either way.
    if (document == nullptr || size == nullptr || (buffer == nullptr && capacity != 0)) return RC_BAD_PARAMETER;
    return guarded([&] { return pxpsd::copyProfile(*document, buffer, capacity, *size); });
}

PX_MODULE_EXPORT int32_t pxLoadPixels(PxDocument* document, PxPixelRequest* request) {
    if (document == nullptr || request == nullptr || request->rowCallback == nullptr ||
        !pxpsd::validRecordSize<PxPixelRequest>(request->structSize, sizeof(PxPixelRequest)))
        return RC_BAD_PARAMETER;
    return guarded([&] {
        PxPixelRequest local = pxpsd::readRecord(*request);
        const int32_t rc = pxpsd::loadPixels(*document, local);
        // Unlike the describe calls, this copies back whatever the result, so what loadPixels
        // filled in before failing still reaches the host. An exception skips the write.
        pxpsd::writeRecord(*request, local);
        return rc;
    });
}

PX_MODULE_EXPORT int32_t pxSaveDocument(const PxSaveRequest* request) {
    if (request == nullptr || !pxpsd::validRecordSize<PxSaveRequest>(request->structSize, sizeof(PxSaveRequest)))
        return RC_BAD_PARAMETER;
    return guarded([&] {
        // Const, because saving has nothing to hand back through the request.
        const PxSaveRequest local = pxpsd::readRecord(*request);
        return pxpsd::saveDocument(local);
    });
}

}  // extern "C"

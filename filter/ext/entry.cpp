// The extension entry points: each checks its records' sizes against their
// first versions, works on full local copies, and writes back only what the
// host's records hold. Each but pxExtensionInfo and pxCloseDocument starts
// with no refusal recorded for its thread (pxLastFailure). No exception
// leaves the module.
#include <px/extension.h>

#include "base/failure.h"
#include "ext/document.h"
#include "ext/record.h"
#include "save/save.h"

#include <cstring>

namespace {

constexpr uint32_t kCapabilities = PX_CAN_U16 | PX_CAN_F32 | PX_CAN_RENDER | PX_CAN_PROFILES | PX_CAN_SAVE_EX |
                                   PX_CAN_PSB | PX_CAN_LAYER_TREE | PX_CAN_FAILURE_TEXT | PX_CAN_CHOOSE_LAYERS;

template <typename F>
int32_t guarded(F&& f) {
    try {
        return pxpsd::settleFailure(f());
    } catch (...) {
        return pxpsd::settleFailure(RC_FAILURE);
    }
}

// A format the host sized itself must hold the format's first version; 0
// leaves it to the request's size, which already covers it.
bool validFormat(const PxPixelFormat& format) {
    return format.structSize == 0 || format.structSize >= pxpsd::kFirstVersionSize<PxPixelFormat>;
}

}  // namespace

extern "C" {

// Keeps the thread's recorded refusal: a host asks for the capability
// before it asks for the reason.
PX_MODULE_EXPORT int32_t pxExtensionInfo(PxExtensionInfo* info) {
    if (!pxpsd::validRecord(info)) return RC_BAD_PARAMETER;
    PxExtensionInfo local = pxpsd::readRecord(*info);
    local.version = PX_EXTENSION_VERSION;
    local.capabilities = kCapabilities;
    pxpsd::writeRecord(*info, local);
    return RC_SUCCESS;
}

PX_MODULE_EXPORT int32_t pxOpenDocument(const PxOpenRequest* request, PxDocument** document) {
    pxpsd::forgetFailure();
    if (document != nullptr) *document = nullptr;
    if (document == nullptr || !pxpsd::validRecord(request)) return RC_BAD_PARAMETER;
    return guarded([&] {
        const PxOpenRequest local = pxpsd::readRecord(*request);
        return pxpsd::openDocument(local, *document);
    });
}

// Keeps the thread's recorded refusal: a host closes a document before it
// reports why the document failed it.
PX_MODULE_EXPORT void pxCloseDocument(PxDocument* document) {
    try {
        pxpsd::closeDocument(document);
    } catch (...) {
    }
}

PX_MODULE_EXPORT int32_t pxDescribeDocument(PxDocument* document, PxDocumentInfo* info) {
    pxpsd::forgetFailure();
    if (document == nullptr || !pxpsd::validRecord(info)) return RC_BAD_PARAMETER;
    return guarded([&] {
        PxDocumentInfo local = pxpsd::readRecord(*info);
        const int32_t rc = pxpsd::describeDocument(*document, local);
        if (rc == RC_SUCCESS) pxpsd::writeRecord(*info, local);
        return rc;
    });
}

PX_MODULE_EXPORT int32_t pxDescribeLayer(PxDocument* document, int32_t index, PxLayerDescription* layer) {
    pxpsd::forgetFailure();
    if (document == nullptr || !pxpsd::validRecord(layer)) return RC_BAD_PARAMETER;
    return guarded([&] {
        PxLayerDescription local = pxpsd::readRecord(*layer);
        const int32_t rc = pxpsd::describeLayer(*document, index, local);
        if (rc == RC_SUCCESS) pxpsd::writeRecord(*layer, local);
        return rc;
    });
}

PX_MODULE_EXPORT int32_t pxGetProfile(PxDocument* document, void* buffer, uint32_t capacity, uint32_t* size) {
    pxpsd::forgetFailure();
    if (document == nullptr || size == nullptr || (buffer == nullptr && capacity != 0)) return RC_BAD_PARAMETER;
    return guarded([&] { return pxpsd::copyProfile(*document, buffer, capacity, *size); });
}

PX_MODULE_EXPORT int32_t pxLoadPixels(PxDocument* document, PxPixelRequest* request) {
    pxpsd::forgetFailure();
    if (document == nullptr || !pxpsd::validRecord(request) || request->rowCallback == nullptr ||
        !validFormat(request->format))
        return RC_BAD_PARAMETER;
    return guarded([&] {
        PxPixelRequest local = pxpsd::readRecord(*request);
        const int32_t rc = pxpsd::loadPixels(*document, local);
        pxpsd::writeRecord(*request, local);
        return rc;
    });
}

PX_MODULE_EXPORT int32_t pxSaveDocument(const PxSaveRequest* request) {
    pxpsd::forgetFailure();
    if (!pxpsd::validRecord(request)) return RC_BAD_PARAMETER;
    return guarded([&] {
        const PxSaveRequest local = pxpsd::readRecord(*request);
        return pxpsd::saveDocument(local);
    });
}

PX_MODULE_EXPORT int32_t pxLastFailure(PxFailure* failure) {
    if (!pxpsd::validRecord(failure)) return RC_BAD_PARAMETER;
    PxFailure local = pxpsd::readRecord(*failure);
    local.code = pxpsd::failureCode();
    std::memset(local.text, 0, sizeof local.text);
    std::strncpy(local.text, pxpsd::failureText(), sizeof local.text - 1);
    pxpsd::writeRecord(*failure, local);
    return RC_SUCCESS;
}

}  // extern "C"

// The module's exported entry points. Each one only hands its request to the
// operation behind it, starting with no refusal recorded for its thread
// (host/failure.h); no exception leaves the module.
#include <px/filter.h>

#include "base/failure.h"

#include "load/load.h"
#include "psd/info.h"
#include "save/save.h"

extern "C" {

PX_MODULE_EXPORT int32_t DllMain(void*, uint32_t, void*) { return 1; }

PX_MODULE_EXPORT int32_t fltInfo(InfoRequest* request) {
    pxpsd::forgetFailure();
    try {
        return pxpsd::settleFailure(pxpsd::readFileInfo(request));
    } catch (...) {
        return pxpsd::settleFailure(RC_FAILURE);
    }
}

PX_MODULE_EXPORT int32_t fltLoad(LoadRequest* request) {
    pxpsd::forgetFailure();
    try {
        return pxpsd::settleFailure(pxpsd::loadImage(request));
    } catch (...) {
        return pxpsd::settleFailure(RC_FAILURE);
    }
}

PX_MODULE_EXPORT int32_t fltSave(SaveRequest* request) {
    pxpsd::forgetFailure();
    try {
        return pxpsd::settleFailure(pxpsd::saveImage(request));
    } catch (...) {
        return pxpsd::settleFailure(RC_FAILURE);
    }
}

}  // extern "C"

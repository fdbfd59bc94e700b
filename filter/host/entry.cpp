// The module's exported entry points. Each one only hands its request to the
// operation behind it; no exception leaves the module.
#include <px/filter.h>

#include "load/load.h"
#include "psd/info.h"
#include "save/save.h"

extern "C" {

PX_MODULE_EXPORT int32_t DllMain(void*, uint32_t, void*) { return 1; }

PX_MODULE_EXPORT int32_t fltInfo(InfoRequest* request) {
    try {
        return pxpsd::readFileInfo(request);
    } catch (...) {
        return RC_FAILURE;
    }
}

PX_MODULE_EXPORT int32_t fltLoad(LoadRequest* request) {
    try {
        return pxpsd::loadImage(request);
    } catch (...) {
        return RC_FAILURE;
    }
}

PX_MODULE_EXPORT int32_t fltSave(SaveRequest* request) {
    try {
        return pxpsd::saveImage(request);
    } catch (...) {
        return RC_FAILURE;
    }
}

}  // extern "C"

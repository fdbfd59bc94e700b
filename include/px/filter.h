/* Entry points of a filter module (libpxpsd). A host resolves them by name
 * with the kernel's module loader (px/kernel.h). */
#ifndef PX_FILTER_H
#define PX_FILTER_H

#include <px/records.h>
#include <px/results.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PX_MODULE_EXPORT __attribute__((visibility("default")))
#else
#define PX_MODULE_EXPORT
#endif

/* Loading and unloading the module does nothing; returns 1 for every reason. */
PX_MODULE_EXPORT int32_t DllMain(void* module, uint32_t reason, void* reserved);
/* Describes the file open in request->file. */
PX_MODULE_EXPORT int32_t fltInfo(InfoRequest* request);
/* Streams the composite image, or one layer, to request->rowCallback. */
PX_MODULE_EXPORT int32_t fltLoad(LoadRequest* request);
/* Writes a host bitmap (and optional layers) as a PSD file. */
PX_MODULE_EXPORT int32_t fltSave(SaveRequest* request);

typedef int32_t (*PxDllMainFn)(void*, uint32_t, void*);
typedef int32_t (*PxInfoFn)(InfoRequest*);
typedef int32_t (*PxLoadFn)(LoadRequest*);
typedef int32_t (*PxSaveFn)(SaveRequest*);

#ifdef __cplusplus
}
#endif

#endif

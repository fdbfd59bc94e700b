/* libpxcolor: contexts of the colour engine (Little CMS) whose memory comes
 * from the kernel (KrnAlloc/KrnFree, within the kernel's limits), so that a
 * module can build profile transforms without touching the C allocator.
 * The handle is a cmsContext: pass it to the engine's *THR functions.
 * Profiles opened in a context are for one thread at a time; a finished
 * transform may be run from several threads at once. */
#ifndef PX_COLOR_ENGINE_H
#define PX_COLOR_ENGINE_H

#include <px/color.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new context, or NULL when the kernel has no memory for it. */
PX_COLOR_API void* ClrCreateEngineContext(void);
/* 1 once the kernel has refused one of the context's allocations, so that a
 * caller can tell a refused allocation from a profile the engine rejected. */
PX_COLOR_API int32_t ClrEngineMemoryRefused(void* context);
/* Accepts NULL. Everything made in the context must be deleted first. */
PX_COLOR_API void ClrDeleteEngineContext(void* context);

#ifdef __cplusplus
}
#endif

#endif

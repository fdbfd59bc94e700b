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
/* Runs call(argument) so that the kernel refusing any allocation the engine
 * makes in the context during it ends the call at once: 1 when the call
 * returned, 0 when an allocation was refused (or the context is NULL). The
 * call must hold nothing that needs destroying on its own frame (plain C).
 * After a 0, whatever the call made in the context is unusable and must not
 * be closed or deleted: delete the context, which gives all of it back. */
PX_COLOR_API int32_t ClrEngineRun(void* context, void (*call)(void*), void* argument);
/* Accepts NULL. Everything made in the context must be deleted first. */
PX_COLOR_API void ClrDeleteEngineContext(void* context);

#ifdef __cplusplus
}
#endif

#endif

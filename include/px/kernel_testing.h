/* Test hooks of libpxkernel, for tests and fuzzers only: accounting and
 * fault injection. Hosts never include this. */
#ifndef PX_KERNEL_TESTING_H
#define PX_KERNEL_TESTING_H

#include <px/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KrnTestOp {
    KRN_TEST_ALLOC = 0, /* KrnAlloc and bitmap storage */
    KRN_TEST_READ = 1,
    KRN_TEST_WRITE = 2,
    KRN_TEST_SEEK = 3,
    KRN_TEST_OPEN = 4,
    /* Bitmap storage and row services: KrnAllocateBitmap, KrnCopyBitmap,
     * KrnConvertBitmap, KrnChangeOrientation, KrnSetGrayPalette,
     * KrnSetBitmapPalette fail with RC_NO_MEMORY (the record left as it
     * was); KrnGetBitmapRow, KrnGetBitmapRowPart, KrnPutBitmapRowPart copy
     * nothing and return 0. */
    KRN_TEST_BITMAP = 5,
    /* KrnStartThread: refused with RC_NO_MEMORY, fn never called. */
    KRN_TEST_THREAD = 6,
    KRN_TEST_OP_COUNT = 7
} KrnTestOp;

/* Live KrnAlloc blocks (and bitmap storage) and their bytes. */
PX_KERNEL_API int64_t KrnTestLiveAllocations(void);
PX_KERNEL_API int64_t KrnTestLiveBytes(void);
PX_KERNEL_API int64_t KrnTestPeakBytes(void);
/* Open file handles. */
PX_KERNEL_API int32_t KrnTestOpenFiles(void);
/* Calls of an operation since the last reset. */
PX_KERNEL_API int64_t KrnTestCallCount(KrnTestOp op);

/* Makes the n-th call (1-based, counted from now) of op fail; persistent
 * makes every later call fail too. n 0 disarms. A failing read or write
 * transfers nothing, a failing seek returns -1, a failing allocation NULL,
 * a failing open -1. */
PX_KERNEL_API void KrnTestFailAt(KrnTestOp op, int64_t n, int32_t persistent);
/* Reads deliver at most maxBytes each (0 = no limit). */
PX_KERNEL_API void KrnTestShortReads(int32_t maxBytes);
/* A view of the files opened from now on for reading only (handles opened
 * earlier keep the view they had): they look at most `length` bytes long
 * (-1 = as long as they are), so reads stop and KRN_SEEK_END lands there. */
PX_KERNEL_API void KrnTestLimitFileLength(int64_t length);
/* The same handles read `count` bytes (at most KRN_TEST_MAX_PATCH) at
 * `offset` as `bytes` instead of what the file holds; count 0 removes the
 * patch. The file itself is not changed. */
#define KRN_TEST_MAX_PATCH 16
PX_KERNEL_API void KrnTestPatchFile(int64_t offset, const void* bytes, int32_t count);
/* Restarts the peak of KrnTestPeakBytes at the bytes live now. */
PX_KERNEL_API void KrnTestResetPeak(void);

/* Disarms every fault, the file view and the patch, and zeroes the call
 * counters (not the live counts). */
PX_KERNEL_API void KrnTestReset(void);

#ifdef __cplusplus
}
#endif

#endif

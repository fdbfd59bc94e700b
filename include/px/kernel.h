/* libpxkernel: the imaging kernel's services: files, memory, bitmaps,
 * palettes, row access, bitmap lists, text conversion, module loading and
 * resource limits. Every service returns a 32-bit result unless noted. */
#ifndef PX_KERNEL_H
#define PX_KERNEL_H

#include <px/extension.h>
#include <px/filter.h>
#include <px/records.h>
#include <px/results.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PX_KERNEL_API __attribute__((visibility("default")))
#else
#define PX_KERNEL_API
#endif

/* ---- Files -------------------------------------------------------------
 * Handles are small non-negative integers; -1 is failure. Reads, writes and
 * seeks go through a buffer per handle, so small reads and seeks cost no
 * system call each. */

/* Access values (combine one of the first three with the others). */
#define KRN_O_RDONLY 0x0000
#define KRN_O_WRONLY 0x0001
#define KRN_O_RDWR 0x0002
#define KRN_O_APPEND 0x0008
#define KRN_O_CREAT 0x0100
#define KRN_O_TRUNC 0x0200
#define KRN_O_EXCL 0x0400
/* Permission values for a file that KRN_O_CREAT creates. */
#define KRN_S_IWRITE 0x0080
#define KRN_S_IREAD 0x0100

#define KRN_SEEK_SET 0
#define KRN_SEEK_CUR 1
#define KRN_SEEK_END 2

PX_KERNEL_API int32_t KrnOpenFile(const char* name, int32_t access, int32_t permission);
/* Flushes pending writes; returns RC_SUCCESS, or RC_WRITE_FAILED when the
 * flush failed (the handle is released either way). */
PX_KERNEL_API int32_t KrnCloseFile(int32_t file);
/* Bytes read; fewer than count means end of file or failure. */
PX_KERNEL_API int32_t KrnReadFile(int32_t file, void* buffer, int32_t count);
/* New position, or -1 (negative target, bad handle, position past 2 GiB). */
PX_KERNEL_API int32_t KrnSeekFile(int32_t file, int32_t offset, int32_t origin);
/* Bytes written; fewer than count is failure. */
PX_KERNEL_API int32_t KrnWriteFile(int32_t file, const void* buffer, int32_t count);
/* Cuts the file at the current position. RC_SUCCESS or RC_WRITE_FAILED. */
PX_KERNEL_API int32_t KrnTruncateFile(int32_t file);

/* Positions and sizes past 2 GiB. The same handles, cache and position as
 * the services above, with 64-bit positions and counts; the 32-bit services
 * keep their limit even on a handle that stands past it (their seek and
 * tell answer -1 there, their reads and writes move nothing).
 * KrnSeekFile64: the new position, or -1 (negative target, overflow, bad
 * handle, bad origin); the position is left as it was on failure.
 * KrnTellFile64: the position, or -1 for a bad handle.
 * KrnFileSize64: the logical size (buffered writes included), or -1.
 * KrnReadFile64 and KrnWriteFile64: bytes transferred, from 0 to count;
 * fewer than count is end of file (reads) or failure; a negative count, a
 * null buffer or a bad handle gives 0. The test hooks count one call of
 * KRN_TEST_SEEK, KRN_TEST_READ or KRN_TEST_WRITE per call, as the 32-bit
 * services do; KrnTellFile64 and KrnFileSize64 count as seeks. */
PX_KERNEL_API int64_t KrnSeekFile64(int32_t file, int64_t offset, int32_t origin);
PX_KERNEL_API int64_t KrnTellFile64(int32_t file);
PX_KERNEL_API int64_t KrnFileSize64(int32_t file);
PX_KERNEL_API int64_t KrnReadFile64(int32_t file, void* buffer, int64_t count);
PX_KERNEL_API int64_t KrnWriteFile64(int32_t file, const void* buffer, int64_t count);

/* ---- Memory ------------------------------------------------------------ */

/* Not cleared; NULL when out of memory or above the allocation limit. */
PX_KERNEL_API void* KrnAlloc(uint32_t size);
/* Accepts NULL. */
PX_KERNEL_API void KrnFree(void* block);

/* ---- Bitmaps ------------------------------------------------------------
 * Supported depths: 1, 4, 8 (grey or palette), 16 (16-bit grey), 24 and 32
 * (colour, 8 bits a sample, red green blue [alpha] in memory order),
 * 48 (colour, 16 bits a sample, native order). bytesPerLine is the row size
 * rounded up to 4 bytes. */

/* Sets up the record without storage (flags 0, orientation 1, 72 dpi).
 * Storage is always the kernel's (KrnAllocateBitmap, KrnCopyBitmap, ...):
 * the services check and release pixels and palette as kernel blocks, so a
 * record must not point them at memory of its own. A 1-, 4- or 8-bit bitmap
 * without a palette reads as the depth's grey ramp (1 bit: 0 black). */
PX_KERNEL_API int32_t KrnInitBitmap(BitmapHandle* bitmap, int32_t structSize, int32_t width, int32_t height,
                                    int32_t bitsPerPixel);
/* Gives the record storage (zeroed) and sets flags bit 0. RC_NO_MEMORY or
 * RC_BAD_PARAMETER (above the bitmap limit, bad size) on failure. */
PX_KERNEL_API int32_t KrnAllocateBitmap(BitmapHandle* bitmap, int32_t options);
PX_KERNEL_API int32_t KrnPrepareBitmap(BitmapHandle* bitmap);
/* 256-entry grey ramp; colors := 256. At 1 and 4 bits the depth's own ramp
 * (2 or 16 entries, colors := 2 or 16). */
PX_KERNEL_API int32_t KrnSetGrayPalette(BitmapHandle* bitmap);
/* Copies count (<= 256) entries; colors := count. */
PX_KERNEL_API int32_t KrnSetBitmapPalette(BitmapHandle* bitmap, const PaletteEntry* entries, int32_t count);
/* 1 when the bitmap's palette is the 256-entry grey ramp, else 0 (a shorter
 * palette is not grey). 1- and 4-bit bitmaps compare with their own ramp;
 * no palette and 16-bit grey give 1; colour depths 0. */
PX_KERNEL_API int32_t KrnIsGrayscaleBitmap(const BitmapHandle* bitmap);
/* colour 0xRRGGBB; grey and palette bitmaps take the nearest entry. */
PX_KERNEL_API int32_t KrnFillBitmap(BitmapHandle* bitmap, uint32_t color);
/* destination becomes a copy with storage (and palette) of its own. What
 * destination held is overwritten, not released (it may be uninitialised). */
PX_KERNEL_API int32_t KrnCopyBitmap(BitmapHandle* destination, const BitmapHandle* source, int32_t structSize);
/* Converts between any two supported depths. destination may equal source
 * (in place; on failure the source is left as it was); another destination
 * is overwritten as by KrnCopyBitmap. method and the reserved arguments are
 * accepted and ignored. Towards 16 bits and grey: luminance 0.299 R +
 * 0.587 G + 0.114 B (exact for greys), 4 bits the nearest of 16 levels,
 * 1 bit white from 128 (entry 0 black, 1 white); 8-bit values v widen to
 * v * 257 and 16-bit samples narrow to their high byte; 32 bits gain alpha
 * 255. A palette that is not grey keeps indices and entries when the depth
 * grows, and turns grey when it shrinks. */
PX_KERNEL_API int32_t KrnConvertBitmap(BitmapHandle* destination, BitmapHandle* source, int32_t structSize,
                                       int32_t bitsPerPixel, int32_t method, int32_t reserved1, int32_t reserved2,
                                       int32_t reserved3, int32_t reserved4, int32_t reserved5);
/* Reorders rows and columns so that the bitmap reads in the given
 * orientation (1..8); orientations 5..8 exchange width and height. */
PX_KERNEL_API int32_t KrnChangeOrientation(BitmapHandle* destination, BitmapHandle* source, int32_t structSize,
                                           int32_t orientation);
/* Copies min(byteCount, bytesPerLine) bytes of a row; returns bytes copied. */
PX_KERNEL_API int32_t KrnGetBitmapRow(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t byteCount);
/* Bytes copied from (row, byte column); never past the row. */
PX_KERNEL_API int32_t KrnGetBitmapRowPart(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t column,
                                          int32_t byteCount);
/* Bytes stored into (row, byte column); never past the row. */
PX_KERNEL_API int32_t KrnPutBitmapRowPart(BitmapHandle* bitmap, const void* buffer, int32_t row, int32_t column,
                                          int32_t byteCount);
/* Ends the bitmap's use by the caller; storage stays until KrnFreeBitmap. */
PX_KERNEL_API int32_t KrnReleaseBitmap(BitmapHandle* bitmap);
/* Releases storage and palette; the record stays valid (no storage). */
PX_KERNEL_API int32_t KrnFreeBitmap(BitmapHandle* bitmap);

/* ---- Bitmap lists ------------------------------------------------------ */

PX_KERNEL_API int32_t KrnCreateBitmapList(KrnBitmapList** list);
/* The list takes a copy of the bitmap with storage of its own. */
PX_KERNEL_API int32_t KrnAppendBitmapListItem(KrnBitmapList* list, const BitmapHandle* bitmap);
PX_KERNEL_API int32_t KrnGetBitmapListCount(const KrnBitmapList* list, int32_t* count);
/* The record describes the item; its storage stays the list's (valid until
 * the list is destroyed). KrnFreeBitmap on it releases nothing of the
 * list's; in-place conversion or reorientation gives it storage of its own. */
PX_KERNEL_API int32_t KrnGetBitmapListItem(const KrnBitmapList* list, int32_t index, BitmapHandle* bitmap,
                                           int32_t structSize);
/* Frees the list and every item. Accepts NULL. */
PX_KERNEL_API void KrnDestroyBitmapList(KrnBitmapList* list);

/* ---- Text ---------------------------------------------------------------
 * Multi-byte text of the "system ANSI code page": UTF-8 when the bytes are
 * valid UTF-8, else Windows-1252, whatever the process locale.
 * srcLength -1 = up to and including the NUL. Returns UTF-16 units written
 * (including a NUL when one was converted), 0 on failure or overflow;
 * destination NULL with capacity 0 asks for the needed size. */
PX_KERNEL_API int32_t KrnMultiByteToWide(const char* source, int32_t srcLength, char16_t* destination,
                                         int32_t capacity);
/* UTF-16 to UTF-8, same conventions; bytes written. */
PX_KERNEL_API int32_t KrnWideToMultiByte(const char16_t* source, int32_t srcLength, char* destination,
                                         int32_t capacity);

/* ---- Module loading ---------------------------------------------------- */

typedef struct KrnFilterModule {
    void* handle;
    PxDllMainFn dllMain;
    PxInfoFn info;
    PxLoadFn load;
    PxSaveFn save;
} KrnFilterModule;

/* path NULL: libpxpsd from the PXPSD_MODULE_DIR directory when set, else from
 * the directory libpxkernel was loaded from. RC_OPEN_FAILED when the library
 * cannot be loaded, RC_BAD_FORMAT when an entry point is missing. */
PX_KERNEL_API int32_t KrnLoadFilterModule(const char* path, KrnFilterModule* module);
PX_KERNEL_API void KrnUnloadFilterModule(KrnFilterModule* module);
/* Text of the last loader failure (dlerror), or "". */
PX_KERNEL_API const char* KrnModuleError(void);

/* The extension entry points of a loaded module (px/extension.h). The host
 * sets structSize; the kernel fills the pointers the module exports and
 * leaves the others NULL (an older module has none: RC_UNSUPPORTED_IMAGE).
 * Slots are only appended: a host's older, shorter table gets the slots it
 * has, never a byte past its structSize. */
typedef struct KrnFilterExtensions {
    uint32_t structSize;
    PxExtensionInfoFn extensionInfo;
    PxOpenDocumentFn openDocument;
    PxCloseDocumentFn closeDocument;
    PxDescribeDocumentFn describeDocument;
    PxDescribeLayerFn describeLayer;
    PxGetProfileFn getProfile;
    PxLoadPixelsFn loadPixels;
    PxSaveDocumentFn saveDocument;
    /* Appended after the first version: */
    PxLastFailureFn lastFailure;
} KrnFilterExtensions;

/* The table as first published ended after saveDocument. */
#define KRN_FILTER_EXTENSIONS_SIZE_V1 (offsetof(KrnFilterExtensions, saveDocument) + sizeof(PxSaveDocumentFn))

PX_KERNEL_API int32_t KrnResolveFilterExtensions(const KrnFilterModule* module, KrnFilterExtensions* extensions);

/* ---- Threads -----------------------------------------------------------
 * The worker threads the host grants the modules it loads, for requests
 * that do not name their own count. 1 (the default) means no workers: every
 * operation runs on the caller's thread. */
PX_KERNEL_API void KrnSetThreadCount(int32_t threads);
PX_KERNEL_API int32_t KrnGetThreadCount(void);

/* A thread of the kernel's, for the workers a module runs within the count
 * it was granted. The thread's record is the kernel's accounted memory.
 * KrnStartThread runs fn(arg) on a new thread: RC_SUCCESS with *thread
 * set, or RC_NO_MEMORY (no memory for the record, or the system refused
 * the thread) with *thread NULL and fn never called. KrnJoinThread waits for fn to return
 * and frees the record; NULL does nothing. Every started thread is joined
 * exactly once. */
typedef struct KrnThread KrnThread;
typedef void (*KrnThreadFn)(void* arg);
PX_KERNEL_API int32_t KrnStartThread(KrnThreadFn fn, void* arg, KrnThread** thread);
PX_KERNEL_API void KrnJoinThread(KrnThread* thread);

/* ---- Resource limits --------------------------------------------------- */

typedef struct KrnLimits {
    uint64_t maxAllocation;  /* largest single KrnAlloc block */
    uint64_t maxBitmapBytes; /* largest bitmap storage */
} KrnLimits;

/* Defaults: 1 GiB a block, 2 GiB a bitmap. */
PX_KERNEL_API void KrnGetLimits(KrnLimits* limits);
PX_KERNEL_API void KrnSetLimits(const KrnLimits* limits);

/* Row size rounded up to 4 bytes, or 0 when it would overflow. */
PX_KERNEL_API int32_t KrnBytesPerLine(int32_t width, int32_t bitsPerPixel);

#ifdef __cplusplus
}
#endif

#endif

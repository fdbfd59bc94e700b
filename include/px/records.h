/* Records that cross the boundary between a host (the kernel) and a filter
 * module. Records without pointers keep their byte offsets exactly; the
 * others keep field order and widths with native pointers. */
#ifndef PX_RECORDS_H
#define PX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#define PX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#include <uchar.h> /* char16_t for C hosts */
#define PX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes the contract passes around as record-size arguments and checks. */
#define PX_BITMAP_STRUCT_SIZE 164
#define PX_LAYERINFO_STRUCT_SIZE 542
#define PX_FORMAT_PSD 76
#define PX_LAYER_NAME_UNITS 260
#define PX_COMPRESSION_NAME_UNITS 20

/* One palette entry, as the kernel stores it: blue, green, red, unused. */
typedef struct PaletteEntry {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
} PaletteEntry;

/* Bitmap description, 164 bytes. The kernel keeps its storage and palette
 * pointers in bytes the contract leaves to it (56..71). */
#pragma pack(push, 4)
typedef struct BitmapHandle {
    int32_t structSize;      /* 0: PX_BITMAP_STRUCT_SIZE */
    uint8_t reserved4[8];    /* 4 */
    int32_t width;           /* 12 */
    int32_t height;          /* 16 */
    int32_t bitsPerPixel;    /* 20 */
    int32_t bytesPerLine;    /* 24: bytes in one stored row, a multiple of 4 */
    uint8_t reserved28[8];   /* 28 */
    int32_t flags;           /* 36: bit 0 = the record owns pixel storage */
    int32_t colors;          /* 40: palette entries in use: 0, 2 or 256 */
    uint8_t reserved44[4];   /* 44 */
    int32_t orientation;     /* 48: TIFF orientation values 1..8 */
    int32_t pixelOrder;      /* 52 */
    uint8_t* pixels;         /* 56: kernel-owned storage, height * bytesPerLine */
    PaletteEntry* palette;   /* 64: kernel-owned, 256 entries, or NULL */
    int32_t xResolution;     /* 72: dots per inch */
    int32_t yResolution;     /* 76 */
    uint8_t reserved80[24];  /* 80 */
    int32_t lowBit;          /* 104 */
    int32_t highBit;         /* 108 */
    uint8_t reserved112[12]; /* 112 */
    int32_t minValue;        /* 124 */
    int32_t maxValue;        /* 128 */
    uint8_t reserved132[32]; /* 132 */
} BitmapHandle;
#pragma pack(pop)

#define PX_BITMAP_OWNS_STORAGE 0x1

PX_STATIC_ASSERT(sizeof(void*) == 8, "the record layout assumes a 64-bit platform");
PX_STATIC_ASSERT(sizeof(BitmapHandle) == PX_BITMAP_STRUCT_SIZE, "BitmapHandle is 164 bytes");
PX_STATIC_ASSERT(offsetof(BitmapHandle, width) == 12, "BitmapHandle.width");
PX_STATIC_ASSERT(offsetof(BitmapHandle, height) == 16, "BitmapHandle.height");
PX_STATIC_ASSERT(offsetof(BitmapHandle, bitsPerPixel) == 20, "BitmapHandle.bitsPerPixel");
PX_STATIC_ASSERT(offsetof(BitmapHandle, bytesPerLine) == 24, "BitmapHandle.bytesPerLine");
PX_STATIC_ASSERT(offsetof(BitmapHandle, flags) == 36, "BitmapHandle.flags");
PX_STATIC_ASSERT(offsetof(BitmapHandle, colors) == 40, "BitmapHandle.colors");
PX_STATIC_ASSERT(offsetof(BitmapHandle, orientation) == 48, "BitmapHandle.orientation");
PX_STATIC_ASSERT(offsetof(BitmapHandle, pixelOrder) == 52, "BitmapHandle.pixelOrder");
PX_STATIC_ASSERT(offsetof(BitmapHandle, xResolution) == 72, "BitmapHandle.xResolution");
PX_STATIC_ASSERT(offsetof(BitmapHandle, yResolution) == 76, "BitmapHandle.yResolution");
PX_STATIC_ASSERT(offsetof(BitmapHandle, lowBit) == 104, "BitmapHandle.lowBit");
PX_STATIC_ASSERT(offsetof(BitmapHandle, highBit) == 108, "BitmapHandle.highBit");
PX_STATIC_ASSERT(offsetof(BitmapHandle, minValue) == 124, "BitmapHandle.minValue");
PX_STATIC_ASSERT(offsetof(BitmapHandle, maxValue) == 128, "BitmapHandle.maxValue");

/* What fltInfo reports about a file. */
typedef struct FileInfo {
    uint8_t reserved0[4];
    int32_t format; /* 4: PX_FORMAT_PSD */
    uint8_t reserved8[32];
    int32_t width;        /* 40 */
    int32_t height;       /* 44 */
    int32_t bitsPerPixel; /* 48 */
    uint8_t reserved52[4];
    uint32_t sizeInBytes;                                /* 56: height * row bytes padded to 4 */
    char16_t compressionName[PX_COMPRESSION_NAME_UNITS]; /* 60 */
    int32_t pageCount;                                   /* 100 */
    int32_t pixelOrder;                                  /* 104 */
    int32_t infoFlags;                                   /* 108 */
    uint8_t reserved112[4];
    int32_t xResolution; /* 116 */
    int32_t yResolution; /* 120 */
    uint8_t reserved124[1048];
    int32_t layerCount; /* 1172 */
} FileInfo;

PX_STATIC_ASSERT(offsetof(FileInfo, format) == 4, "FileInfo.format");
PX_STATIC_ASSERT(offsetof(FileInfo, width) == 40, "FileInfo.width");
PX_STATIC_ASSERT(offsetof(FileInfo, height) == 44, "FileInfo.height");
PX_STATIC_ASSERT(offsetof(FileInfo, bitsPerPixel) == 48, "FileInfo.bitsPerPixel");
PX_STATIC_ASSERT(offsetof(FileInfo, sizeInBytes) == 56, "FileInfo.sizeInBytes");
PX_STATIC_ASSERT(offsetof(FileInfo, compressionName) == 60, "FileInfo.compressionName");
PX_STATIC_ASSERT(offsetof(FileInfo, pageCount) == 100, "FileInfo.pageCount");
PX_STATIC_ASSERT(offsetof(FileInfo, pixelOrder) == 104, "FileInfo.pixelOrder");
PX_STATIC_ASSERT(offsetof(FileInfo, infoFlags) == 108, "FileInfo.infoFlags");
PX_STATIC_ASSERT(offsetof(FileInfo, xResolution) == 116, "FileInfo.xResolution");
PX_STATIC_ASSERT(offsetof(FileInfo, yResolution) == 120, "FileInfo.yResolution");
PX_STATIC_ASSERT(offsetof(FileInfo, layerCount) == 1172, "FileInfo.layerCount");
PX_STATIC_ASSERT(sizeof(FileInfo) == 1176, "FileInfo size");

/* One layer: position, blend fields, transparency bitmap and name.
 * structSize holds PX_LAYERINFO_STRUCT_SIZE (the contract's value), whatever
 * sizeof gives with native pointers. */
typedef struct LayerInfo {
    int32_t structSize;
    int32_t left;
    int32_t top;
    uint8_t opacity;
    uint8_t clipping;
    char blendKey[4];           /* file order, e.g. "norm" */
    BitmapHandle* transparency; /* may be NULL */
    char16_t name[PX_LAYER_NAME_UNITS];
} LayerInfo;

/* Row flags handed to a load's row callback. */
#define PX_ROW_ALWAYS 3
#define PX_ROW_FIRST 4
#define PX_ROW_LAST 8

/* Receives one decoded row. Returning anything but 1 stops the load, and
 * that value becomes the result of fltLoad. */
typedef int32_t (*PxLoadRowCallback)(void* callbackContext, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags,
                                     int32_t rowIndex, int32_t rowCount, int32_t flags);

typedef struct LoadRequest {
    const char* fileName;
    BitmapHandle* bitmap; /* the host's target form: bitsPerPixel, width, height, bytesPerLine */
    PxLoadRowCallback rowCallback;
    int32_t flags;         /* passed back unchanged as the callback's last argument */
    void* callbackContext; /* passed back unchanged as the callback's first argument */
    int32_t layerIndex;
    LayerInfo* layerInfo; /* NULL = composite image */
} LoadRequest;

typedef struct InfoRequest {
    int32_t file; /* a kernel file handle the host opened */
    FileInfo* fileInfo;
    LoadRequest* loadOptions; /* NULL, or layerIndex/layerInfo for a layer request */
} InfoRequest;

/* Palette of a prepared save bitmap: 8 bytes the module does not read, then
 * 256 entries. */
typedef struct SavePalette {
    uint8_t header[8];
    PaletteEntry entries[256];
} SavePalette;

typedef struct KrnBitmapList KrnBitmapList;

typedef int32_t (*PxSavePrepareCallback)(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel,
                                         int32_t* flagsCopy, uint8_t** rowBuffer, int32_t rowCount, void* callbackData1,
                                         void* callbackData2, SavePalette** palette);
typedef int32_t (*PxSaveRowCallback)(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowIndex,
                                     int32_t rowCount, int32_t flags, void* callbackData1, void* callbackData2,
                                     SavePalette* palette);
typedef int32_t (*PxSaveReleaseCallback)(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t* flagsCopy,
                                         uint8_t** rowBuffer, SavePalette** palette);

/* Set by fltSave in SaveRequest.flags when a 24-bit source is written at 24
 * bits: its rows arrive as red, green, blue triplets. */
#define PX_SAVE_FLAG_RGB_ORDER 0x400

typedef struct SaveRequest {
    const char* fileName;
    BitmapHandle* bitmap;
    int32_t bitsPerPixel; /* 1, 8 or 24 */
    int32_t flags;
    void* callbackData1;
    void* callbackData2;
    PxSavePrepareCallback prepareCallback;
    PxSaveReleaseCallback releaseCallback;
    PxSaveRowCallback rowCallback;
    KrnBitmapList* layerList;
    LayerInfo* layerInfos; /* layerCount records, or NULL */
    int32_t layerCount;
} SaveRequest;

#ifdef __cplusplus
}
#endif

#endif

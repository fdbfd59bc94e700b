/* The composite through the classic entry points, the way a host of the
 * toolkit calls them: fltInfo, then fltLoad into a row callback that drops
 * the rows. `pxpsd load` takes the extension's pxLoadPixels for version-2
 * files and stages .raw output to a device in a temporary file, so neither
 * of its ways times fltLoad alone.
 *
 *   flt_load FILE [THREADS]   THREADS: granted to the load (default 1)
 *
 * Exit status 0 on success; the rows are counted and checked. */
#include <px/kernel.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct Count {
    int32_t rows;
} Count;

static int32_t dropRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                       int32_t rowCount, int32_t flags) {
    Count* count = context;
    (void)bitmap;
    (void)row;
    (void)rowFlags;
    (void)rowIndex;
    (void)flags;
    count->rows += rowCount;
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s FILE [THREADS]\n", argv[0]);
        return 2;
    }
    KrnFilterModule psd;
    if (KrnLoadFilterModule(NULL, &psd) != RC_SUCCESS) {
        fprintf(stderr, "no module: %s\n", KrnModuleError());
        return 1;
    }
    KrnSetThreadCount(argc == 3 ? atoi(argv[2]) : 1);

    FileInfo info;
    InfoRequest ask = {0};
    ask.file = KrnOpenFile(argv[1], KRN_O_RDONLY, KRN_S_IREAD);
    if (ask.file < 0) return 1;
    ask.fileInfo = &info;
    int32_t rc = psd.info(&ask);
    KrnCloseFile(ask.file);
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "fltInfo: %d\n", rc);
        return 1;
    }

    BitmapHandle target;
    KrnInitBitmap(&target, PX_BITMAP_STRUCT_SIZE, info.width, info.height, info.bitsPerPixel);
    Count count = {0};
    LoadRequest load = {0};
    load.fileName = argv[1];
    load.bitmap = &target;
    load.rowCallback = dropRow;
    load.callbackContext = &count;
    rc = psd.load(&load);
    KrnUnloadFilterModule(&psd);
    if (rc != RC_SUCCESS || count.rows != info.height) {
        fprintf(stderr, "fltLoad: %d after %d of %d rows\n", rc, count.rows, info.height);
        return 1;
    }
    return 0;
}

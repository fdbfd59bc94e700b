/* Times one save through the module's extension entry point, the way a host
 * uses it: the host holds its image in memory and hands out rows; the
 * module is loaded by the kernel's loader, nothing of pxpsd's command is
 * involved.
 *
 *   save_document OUT.psd WIDTH HEIGHT MODE DEPTH COMPRESSION [options]
 *     MODE grey | rgb | rgba; DEPTH 8 | 16; COMPRESSION auto | rle | zip
 *     --raw FILE   the image's samples (interleaved, 16 bits native) instead
 *                  of generated ones
 *     --flat       generated content is a screenshot (flat areas) instead of
 *                  a photograph (gradients with noise)
 *     --layer      the image is also saved as one full-canvas layer
 *
 * Prints one line: seconds of the save, file bytes, the host's image bytes,
 * peak resident set and peak minus the image (what the save added). */
#include <px/kernel.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

typedef struct Image {
    uint8_t* pixels;
    uint64_t rowBytes;
} Image;

static int32_t giveRow(void* context, uint32_t y, void* row) {
    const Image* image = context;
    memcpy(row, image->pixels + (uint64_t)y * image->rowBytes, image->rowBytes);
    return RC_SUCCESS;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Photograph: gradients, a slow wave and noise whose strength varies over
 * the image; screenshot: flat panels with thin strokes. */
static void generate(Image* image, uint32_t width, uint32_t height, int samples, int depth, int flat) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = image->pixels + (uint64_t)y * image->rowBytes;
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < samples; ++c) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                uint32_t noise = (uint32_t)(state >> 40);
                uint32_t v;
                if (c == 3) {
                    v = (x / 64 + y / 64) % 5 == 0 ? 0 : 65535;
                } else if (flat) {
                    v = ((x / 400 + y / 300 + (uint32_t)c) % 4) * 20000u;
                    if (y % 37 == 0 || x % 53 == 0) v = 65535 - v;
                } else {
                    uint32_t base = (x * 65535u / width + y * 30000u / height + (uint32_t)c * 9000u) % 65536u;
                    uint32_t strength = 256u + ((x / 512 + y / 512) % 8) * 512u;
                    v = (base + noise % strength) & 0xFFFF;
                }
                uint64_t i = (uint64_t)x * (uint64_t)samples + (uint64_t)c;
                if (depth == 8) row[i] = (uint8_t)(v >> 8);
                else ((uint16_t*)row)[i] = (uint16_t)v;
            }
        }
    }
}

static int readRaw(Image* image, const char* path, uint64_t bytes) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(image->pixels, 1, bytes, f);
    fclose(f);
    return n == bytes;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr,
                "usage: %s OUT.psd WIDTH HEIGHT grey|rgb|rgba 8|16 auto|rle|zip [--raw FILE] [--flat] [--layer]\n",
                argv[0]);
        return 2;
    }
    const char* out = argv[1];
    uint32_t width = (uint32_t)strtoul(argv[2], NULL, 10), height = (uint32_t)strtoul(argv[3], NULL, 10);
    int samples = strcmp(argv[4], "grey") == 0 ? 1 : strcmp(argv[4], "rgba") == 0 ? 4 : 3;
    int depth = atoi(argv[5]);
    int compression = strcmp(argv[6], "rle") == 0   ? PX_SAVE_COMPRESSION_RLE
                      : strcmp(argv[6], "zip") == 0 ? PX_SAVE_COMPRESSION_ZIP
                                                    : PX_SAVE_COMPRESSION_AUTO;
    const char* raw = NULL;
    int flat = 0, layer = 0;
    for (int k = 7; k < argc; ++k) {
        if (strcmp(argv[k], "--raw") == 0 && k + 1 < argc) raw = argv[++k];
        else if (strcmp(argv[k], "--flat") == 0) flat = 1;
        else if (strcmp(argv[k], "--layer") == 0) layer = 1;
    }
    Image image;
    image.rowBytes = (uint64_t)width * (uint64_t)samples * (uint64_t)(depth / 8);
    uint64_t bytes = image.rowBytes * height;
    image.pixels = malloc(bytes);
    if (!image.pixels) return 1;
    if (raw ? !readRaw(&image, raw, bytes) : (generate(&image, width, height, samples, depth, flat), 0)) {
        fprintf(stderr, "cannot read %s\n", raw);
        return 1;
    }
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);

    KrnFilterModule module;
    KrnFilterExtensions ext = {0};
    ext.structSize = sizeof ext;
    if (KrnLoadFilterModule(NULL, &module) != RC_SUCCESS || KrnResolveFilterExtensions(&module, &ext) != RC_SUCCESS ||
        !ext.saveDocument) {
        fprintf(stderr, "no module with pxSaveDocument: %s\n", KrnModuleError());
        return 1;
    }
    PxSaveLayer one = {0};
    one.structSize = sizeof one;
    one.name = "image";
    one.width = width;
    one.height = height;
    one.hasAlpha = samples == 4 || samples == 2;
    one.opacity = 255;
    one.rows = giveRow;
    one.context = &image;
    PxSaveRequest r = {0};
    r.structSize = sizeof r;
    r.fileName = out;
    r.colorMode = samples >= 3 ? 3 : 1;
    r.depth = depth;
    r.width = width;
    r.height = height;
    r.hasAlpha = samples == 4;
    r.compression = compression;
    r.rows = giveRow;
    r.context = &image;
    r.layerCount = layer ? 1 : 0;
    r.layers = layer ? &one : NULL;
    double t0 = now();
    int32_t rc = ext.saveDocument(&r);
    double seconds = now() - t0;
    KrnUnloadFilterModule(&module);
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    struct stat st;
    long long fileBytes = stat(out, &st) == 0 ? (long long)st.st_size : -1;
    double peakMiB = (double)after.ru_maxrss / 1024.0;
    printf("%s rc=%d seconds=%.3f file_bytes=%lld image_bytes=%llu peak_rss_mib=%.1f added_mib=%.1f\n", out, rc,
           seconds, fileBytes, (unsigned long long)bytes, peakMiB, peakMiB - (double)bytes / 1048576.0);
    free(image.pixels);
    return rc == RC_SUCCESS ? 0 : 1;
}

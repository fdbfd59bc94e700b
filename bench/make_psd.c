/* Writes the benchmark inputs: large PSD files of generated pixels (every
 * row different, so no reader gains from repeated data), the same pixels as
 * PPM for the save benchmark, and a file with full-canvas layers.
 *
 * usage: make_psd OUT WIDTH HEIGHT KIND
 *   KIND  photo-rle | photo-raw    RGB 8-bit, noisy gradients (run-length
 *                                  packs to about the raw size, as photos do)
 *         flat-rle                 RGB 8-bit screenshot: uniform areas, text
 *         photo16-rle              RGB 16-bit, noise in the low bytes too
 *         short-rle                RGB 8-bit photo whose noise is held for
 *                                  a few pixels now and then: short repeats
 *                                  between literals of about 19 bytes, the
 *                                  packet mix of a camera picture
 *         cmyk-rle | grey-rle      CMYK / greyscale 8-bit photo
 *         lab-rle                  Lab 8-bit photo (wide a* and b* range)
 *         photo-ppm | flat-ppm | short-ppm   P6 file of those pixels
 *         layers-N                 RGB 8-bit, N full-canvas layers with
 *                                  transparency, all run-length, and a
 *                                  stored composite
 *         KIND-psb                 any composite kind above as a version-2
 *                                  file (4-byte row sizes, 8-byte section
 *                                  length), up to 300,000 pixels a side
 * Prints the composite's packed size beside its raw size. Rows are made,
 * packed and written one at a time: memory stays small at any size, only
 * the table of row sizes (4 bytes a row and channel) is held. */
#define _FILE_OFFSET_BITS 64
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum Kind { PHOTO, FLAT, SHORT };

static uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

/* A photo: two smooth gradients and a slow wave per channel, with noise
 * whose strength varies over the picture (quiet sky, busy foliage). */
static void photoRow(uint8_t* out, int width, int height, int y, int channel, uint32_t seed) {
    uint32_t rng = hash32(seed * 7919u + (uint32_t)y * 131u + (uint32_t)channel + 1u) | 1u;
    int amp = 6 + (26 * y) / (height > 1 ? height : 1);
    for (int x = 0; x < width; ++x) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        int wave = ((x + 3 * y + channel * 97) % 512);
        wave = wave < 256 ? wave : 511 - wave;
        int v = (x * 150) / width + (y * 60) / height + wave / 4 + channel * 23;
        v += (int)(rng % (uint32_t)amp) - amp / 2;
        out[x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

/* The photo with runs: about one pixel in sixteen starts a run of 3 to 6
 * pixels that hold the same value. */
static void shortRow(uint8_t* out, int width, int height, int y, int channel, uint32_t seed) {
    photoRow(out, width, height, y, channel, seed);
    uint32_t rng = hash32(seed * 104729u + (uint32_t)y * 7u + (uint32_t)channel) | 1u;
    for (int x = 0; x < width;) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        if ((rng & 15) != 0) {
            ++x;
            continue;
        }
        int n = 3 + (int)((rng >> 4) % 4);
        for (int k = 1; k < n && x + k < width; ++k) out[x + k] = out[x];
        x += n;
    }
}

/* A screenshot: a light desktop, windows with title bars, and lines of
 * text whose glyphs are short dark strokes on the window colour. */
static void flatRow(uint8_t* out, int width, int y, int channel) {
    static const uint8_t desk[3] = {58, 110, 165}, win[3] = {246, 246, 246}, bar[3] = {40, 44, 52},
                         ink[3] = {20, 20, 20}, sel[3] = {180, 210, 250};
    int wy = y % 1500, wx0 = (y / 1500) % 2 ? 300 : 900;
    for (int x = 0; x < width; ++x) {
        const uint8_t* c = desk;
        int wx = (x + wx0) % 3200;
        if (wx >= 100 && wx < 3000 && wy >= 80 && wy < 1420) {
            c = win;
            if (wy < 120) {
                c = bar;
            } else {
                int line = (wy - 140) / 24, ly = (wy - 140) % 24;
                if (line % 9 == 4 && wx < 1800) c = sel;
                if (ly >= 4 && ly < 18 && wx >= 140 && wx < 2600) {
                    int col = (wx - 140) / 9, cx = (wx - 140) % 9;
                    uint32_t g = hash32((uint32_t)(line * 977 + col));
                    int blank = (g & 7) == 0 || col % 11 == 10;
                    if (!blank && cx < 6 && ((g >> (3 + (ly % 8) + cx)) & 1)) c = ink;
                }
            }
        }
        out[x] = c[channel];
    }
}

/* PackBits: literals of up to 128 bytes, repeats of 3 to 128. */
static size_t packRow(const uint8_t* in, size_t n, uint8_t* out) {
    size_t o = 0, i = 0, lit = 0;
    while (i < n) {
        size_t r = 1;
        while (i + r < n && r < 128 && in[i + r] == in[i]) ++r;
        if (r >= 3) {
            if (lit) {
                out[o++] = (uint8_t)(lit - 1);
                memcpy(out + o, in + i - lit, lit);
                o += lit;
                lit = 0;
            }
            out[o++] = (uint8_t)(257 - r);
            out[o++] = in[i];
            i += r;
            continue;
        }
        ++lit;
        ++i;
        if (lit == 128) {
            out[o++] = 127;
            memcpy(out + o, in + i - lit, lit);
            o += lit;
            lit = 0;
        }
    }
    if (lit) {
        out[o++] = (uint8_t)(lit - 1);
        memcpy(out + o, in + n - lit, lit);
        o += lit;
    }
    return o;
}

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void put16(FILE* f, unsigned v) {
    fputc((int)(v >> 8) & 255, f);
    fputc((int)v & 255, f);
}

static void put32(FILE* f, uint32_t v) {
    put16(f, v >> 16);
    put16(f, v & 0xFFFF);
}

static void header(FILE* f, int version, int channels, int width, int height, int depth, int mode) {
    fwrite("8BPS", 1, 4, f);
    put16(f, (unsigned)version);
    fwrite("\0\0\0\0\0\0", 1, 6, f);
    put16(f, (unsigned)channels);
    put32(f, (uint32_t)height);
    put32(f, (uint32_t)width);
    put16(f, (unsigned)depth);
    put16(f, (unsigned)mode);
    put32(f, 0); /* colour-mode data */
    put32(f, 0); /* image resources */
}

/* One plane row of samples in file byte order. */
static void planeRow(uint8_t* out, enum Kind kind, int depth, int width, int height, int y, int c, uint32_t seed) {
    if (kind == FLAT) {
        flatRow(out, width, y, c);
        return;
    }
    if (kind == SHORT) {
        shortRow(out, width, height, y, c, seed);
        return;
    }
    if (depth == 8) {
        photoRow(out, width, height, y, c, seed);
        return;
    }
    uint8_t* high = out + width; /* the second half of a 2 * width row */
    photoRow(high, width, height, y, c, seed);
    uint32_t rng = hash32((uint32_t)y * 2654435761u + (uint32_t)c) | 1u;
    for (int x = 0; x < width; ++x) {
        rng = rng * 1103515245u + 12345u;
        out[2 * x] = high[x];
        out[2 * x + 1] = (uint8_t)(rng >> 24);
    }
}

/* The image data section: compression code, then the planes. Run-length
 * rows are written as they are packed and their sizes (2 bytes each in
 * version 1, 4 in version 2) patched in after. */
static uint64_t imageData(FILE* f, int version, enum Kind kind, int rle, int channels, int depth, int width, int height,
                          uint32_t seed) {
    size_t rowBytes = (size_t)width * (depth / 8);
    size_t sizeBytes = version == 2 ? 4 : 2;
    uint8_t* row = malloc(rowBytes * 2 + 16);
    uint8_t* packed = malloc(rowBytes * 2 + 16);
    uint32_t* sizes = rle ? malloc(sizeof(uint32_t) * (size_t)channels * height) : NULL;
    if (!row || !packed || (rle && !sizes)) die("malloc");
    put16(f, rle ? 1 : 0);
    off_t table = ftello(f);
    if (rle && fseeko(f, (off_t)(sizeBytes * (size_t)channels * height), SEEK_CUR) != 0) die("seek");
    uint64_t total = 0;
    for (int c = 0; c < channels; ++c) {
        for (int y = 0; y < height; ++y) {
            planeRow(row, kind, depth, width, height, y, c, seed);
            if (!rle) {
                fwrite(row, 1, rowBytes, f);
                total += rowBytes;
                continue;
            }
            size_t n = packRow(row, rowBytes, packed);
            if (version == 1 && n > 65535) {
                fprintf(stderr, "row too wide for a 16-bit size\n");
                exit(1);
            }
            fwrite(packed, 1, n, f);
            sizes[(size_t)c * height + y] = (uint32_t)n;
            total += n;
        }
    }
    if (rle) {
        off_t end = ftello(f);
        if (fseeko(f, table, SEEK_SET) != 0) die("seek");
        for (size_t i = 0; i < (size_t)channels * height; ++i) {
            if (version == 2) put32(f, sizes[i]);
            else put16(f, sizes[i]);
        }
        if (fseeko(f, end, SEEK_SET) != 0) die("seek");
    }
    free(row);
    free(packed);
    free(sizes);
    return total + 2 + (rle ? sizeBytes * (size_t)channels * height : 0);
}

static void writePpm(const char* path, enum Kind kind, int width, int height) {
    FILE* f = fopen(path, "wb");
    if (!f) die(path);
    fprintf(f, "P6\n%d %d\n255\n", width, height);
    uint8_t* planes = malloc((size_t)width * 3);
    uint8_t* row = malloc((size_t)width * 3);
    if (!planes || !row) die("malloc");
    for (int y = 0; y < height; ++y) {
        for (int c = 0; c < 3; ++c) planeRow(planes + (size_t)c * width, kind, 8, width, height, y, c, 1);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) row[3 * x + c] = planes[(size_t)c * width + x];
        fwrite(row, 1, (size_t)width * 3, f);
    }
    free(planes);
    free(row);
    if (fclose(f) != 0) die(path);
}

/* A layer's transparency: opaque inside an ellipse that moves from layer to
 * layer, clear outside. */
static void alphaRow(uint8_t* out, int width, int height, int y, int layer) {
    double cx = width * (0.3 + 0.04 * layer), cy = height * (0.35 + 0.03 * layer);
    double rx = width * 0.35, ry = height * 0.3, dy = (y - cy) / ry;
    for (int x = 0; x < width; ++x) {
        double dx = (x - cx) / rx;
        out[x] = dx * dx + dy * dy <= 1.0 ? 255 : 0;
    }
}

/* Packs one layer channel (-1: transparency) into a memory block:
 * compression code, size table, rows. */
static uint8_t* layerChannel(int width, int height, int layer, int id, size_t* length) {
    uint8_t* row = malloc((size_t)width + 16);
    uint8_t* block = malloc(2 + 2 * (size_t)height + (size_t)height * (2 * (size_t)width + 2));
    if (!row || !block) die("malloc");
    block[0] = 0;
    block[1] = 1;
    size_t at = 2 + 2 * (size_t)height;
    for (int y = 0; y < height; ++y) {
        if (id < 0) alphaRow(row, width, height, y, layer);
        else photoRow(row, width, height, y, id, 100u + (uint32_t)layer);
        size_t n = packRow(row, (size_t)width, block + at);
        block[2 + 2 * y] = (uint8_t)(n >> 8);
        block[3 + 2 * y] = (uint8_t)n;
        at += n;
    }
    free(row);
    *length = at;
    return block;
}

static void writeLayered(FILE* f, int width, int height, int layers) {
    header(f, 1, 3, width, height, 8, 3);
    enum { kChannels = 4 };
    static const int ids[kChannels] = {-1, 0, 1, 2};
    uint8_t** data = calloc((size_t)layers * kChannels, sizeof *data);
    size_t* lengths = calloc((size_t)layers * kChannels, sizeof *lengths);
    if (!data || !lengths) die("calloc");
    for (int l = 0; l < layers; ++l)
        for (int k = 0; k < kChannels; ++k)
            data[l * kChannels + k] = layerChannel(width, height, l, ids[k], &lengths[l * kChannels + k]);

    long section = ftell(f);
    put32(f, 0); /* layer and mask information length, patched below */
    put32(f, 0); /* layer information length, patched below */
    put16(f, (unsigned)layers);
    for (int l = 0; l < layers; ++l) {
        put32(f, 0);
        put32(f, 0);
        put32(f, (uint32_t)height);
        put32(f, (uint32_t)width);
        put16(f, kChannels);
        for (int k = 0; k < kChannels; ++k) {
            put16(f, (unsigned)(ids[k] & 0xFFFF));
            put32(f, (uint32_t)lengths[l * kChannels + k]);
        }
        fwrite("8BIMnorm", 1, 8, f);
        fputc(255, f); /* opacity */
        fputc(0, f);   /* clipping */
        fputc(0, f);   /* flags */
        fputc(0, f);   /* filler */
        char name[16];
        int nameLength = snprintf(name, sizeof name, "Layer %d", l + 1);
        int padded = (1 + nameLength + 3) / 4 * 4;
        put32(f, (uint32_t)(4 + 4 + padded));
        put32(f, 0); /* no layer mask */
        put32(f, 0); /* no blending ranges */
        fputc(nameLength, f);
        fwrite(name, 1, (size_t)nameLength, f);
        for (int p = 1 + nameLength; p < padded; ++p) fputc(0, f);
    }
    for (int i = 0; i < layers * kChannels; ++i) {
        fwrite(data[i], 1, lengths[i], f);
        free(data[i]);
    }
    long infoEnd = ftell(f);
    if ((infoEnd - section - 8) % 2) {
        fputc(0, f);
        ++infoEnd;
    }
    put32(f, 0); /* no global layer mask */
    long end = ftell(f);
    fseek(f, section, SEEK_SET);
    put32(f, (uint32_t)(end - section - 4));
    put32(f, (uint32_t)(infoEnd - section - 8));
    fseek(f, end, SEEK_SET);
    free(data);
    free(lengths);
    uint64_t packed = imageData(f, 1, PHOTO, 1, 3, 8, width, height, 1);
    printf("composite %llu bytes packed\n", (unsigned long long)packed);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s OUT WIDTH HEIGHT KIND\n", argv[0]);
        return 2;
    }
    const char* out = argv[1];
    int width = atoi(argv[2]), height = atoi(argv[3]);
    char kind[64];
    snprintf(kind, sizeof kind, "%s", argv[4]);
    size_t kindLength = strlen(kind);
    int version = 1;
    if (kindLength > 4 && !strcmp(kind + kindLength - 4, "-psb")) {
        version = 2;
        kind[kindLength - 4] = '\0';
    }
    if (width <= 0 || height <= 0 || (version == 2 && (width > 300000 || height > 300000))) return 2;
    if (version == 1 && (!strcmp(kind, "photo-ppm") || !strcmp(kind, "flat-ppm") || !strcmp(kind, "short-ppm"))) {
        writePpm(out, kind[0] == 'p' ? PHOTO : kind[0] == 'f' ? FLAT : SHORT, width, height);
        return 0;
    }
    if (version == 2 && !strncmp(kind, "layers-", 7)) {
        fprintf(stderr, "layered files are written as version 1 only\n");
        return 2;
    }
    FILE* f = fopen(out, "wb");
    if (!f) die(out);
    static char buffer[1 << 20];
    setvbuf(f, buffer, _IOFBF, sizeof buffer);
    if (!strncmp(kind, "layers-", 7)) {
        writeLayered(f, width, height, atoi(kind + 7));
    } else {
        int channels = 3, depth = 8, mode = 3, rle = 1;
        enum Kind k = PHOTO;
        if (!strcmp(kind, "photo-raw")) rle = 0;
        else if (!strcmp(kind, "flat-rle")) k = FLAT;
        else if (!strcmp(kind, "photo16-rle")) depth = 16;
        else if (!strcmp(kind, "cmyk-rle")) channels = 4, mode = 4;
        else if (!strcmp(kind, "grey-rle")) channels = 1, mode = 1;
        else if (!strcmp(kind, "short-rle")) k = SHORT;
        else if (!strcmp(kind, "lab-rle")) mode = 9;
        else if (strcmp(kind, "photo-rle")) {
            fprintf(stderr, "unknown kind %s\n", kind);
            return 2;
        }
        header(f, version, channels, width, height, depth, mode);
        if (version == 2) put32(f, 0); /* the length's high word */
        put32(f, 0);                   /* no layer and mask information */
        uint64_t raw = (uint64_t)width * height * channels * (depth / 8);
        uint64_t packed = imageData(f, version, k, rle, channels, depth, width, height, 1);
        printf("%s%s %dx%d: image data %llu bytes, %.1f%% of the %llu raw bytes\n", kind, version == 2 ? " (PSB)" : "",
               width, height, (unsigned long long)packed, 100.0 * packed / raw, (unsigned long long)raw);
    }
    if (fclose(f) != 0) die(out);
    return 0;
}

// Files written by fltSave, read by independent PSD readers (psd-tools,
// Pillow, ImageMagick) through tests/scripts/check_psd_readers.py: each must
// give exactly the pixels that were saved.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>

#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include "save_host.h"

namespace {

using pxtest::Bytes;
using savetest::Bitmap;
using savetest::Host;

const char* kPython = "/usr/bin/python3";

bool pythonHasReaders() {
    std::string cmd = std::string(kPython) + " -c 'import psd_tools, PIL' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

enum Kind { kBitmap, kGrey, kIndexed, kRgb };

// Smooth ramps, flat stretches and noise, so that rows mix every packet kind.
void fill(Bitmap& bm, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < bm.h.height; ++y) {
        for (int32_t x = 0; x < bm.h.bytesPerLine; ++x) {
            uint8_t v;
            if (x % 200 < 60) v = static_cast<uint8_t>(y * 5);
            else if (x % 200 < 120) v = static_cast<uint8_t>(x + y);
            else v = static_cast<uint8_t>(rng());
            bm.row(y)[x] = v;
        }
    }
}

// The RGB pixels a reader should give for the bitmap.
Bytes expectedRgb(Bitmap& bm, Kind kind) {
    Bytes out;
    for (int32_t y = 0; y < bm.h.height; ++y) {
        for (int32_t x = 0; x < bm.h.width; ++x) {
            const uint8_t* row = bm.row(y);
            if (kind == kRgb) {
                out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
                continue;
            }
            int index = kind == kBitmap ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
            const PaletteEntry& e = bm.h.palette[index];
            out.insert(out.end(), {e.red, e.green, e.blue});
        }
    }
    return out;
}

TEST(SaveInterop, IndependentReadersGiveTheSavedPixels) {
    if (!pythonHasReaders()) GTEST_SKIP() << kPython << " lacks psd_tools or PIL";
    std::string dir = pxtest::tempPath("interop", "");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const char* names[] = {"bitmap", "grey", "indexed", "rgb"};
    std::string files;
    uint32_t seed = 7;
    for (Kind kind : {kBitmap, kGrey, kIndexed, kRgb}) {
        for (int32_t w : {1, 127, 128, 129, 1001}) {
            for (int32_t h : {1, 3, 17}) {
                int32_t bpp = kind == kBitmap ? 1 : kind == kRgb ? 24 : 8;
                Bitmap bm(w, h, bpp);
                fill(bm, seed++);
                // Both 1-bit palettes: entry 0 black makes the filter invert.
                if (kind == kBitmap) bm.setPalette(seed % 2 ? savetest::blackWhite() : savetest::whiteBlack());
                if (kind == kGrey) KrnSetGrayPalette(&bm.h);
                if (kind == kIndexed) bm.setPalette(savetest::rampPalette(seed));
                std::string stem = dir + "/" + names[kind] + "-" + std::to_string(w) + "x" + std::to_string(h);
                Host host;
                host.source = &bm.h;
                SaveRequest r = host.request(stem + ".psd", bpp);
                ASSERT_EQ(fltSave(&r), RC_SUCCESS) << stem;
                pxtest::writeFile(stem + ".rgb", expectedRgb(bm, kind));
                files += " '" + stem + ".psd'";
            }
        }
    }
    std::string cmd = std::string(kPython) + " '" + PXTEST_SOURCE_DIR + "/scripts/check_psd_readers.py'" + files;
    int status = std::system(cmd.c_str());
    EXPECT_EQ(status, 0) << "readers disagree (see the output above); files kept in " << dir;
    if (status == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

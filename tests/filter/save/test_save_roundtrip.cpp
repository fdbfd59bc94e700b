// What fltSave writes reads back as the same pixels and palette: generated
// images of every depth, and the composites of the corpus's bitmap, grey,
// indexed and RGB files.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstdio>
#include <random>

#include "corpus.h"
#include "load_host.h"
#include "save_host.h"

namespace {

using pxtest::Bytes;
using savetest::Bitmap;
using savetest::Decoded;
using savetest::Host;

enum Kind { kBitmap, kGrey, kIndexed, kRgb };

int32_t bppOf(Kind k) { return k == kBitmap ? 1 : k == kRgb ? 24 : 8; }

// The planes a file of this bitmap must hold, and its colour-mode data.
struct Expected {
    std::vector<Bytes> planes;
    Bytes palette;
};

Expected expectedOf(Bitmap& bm, Kind kind) {
    Expected e;
    int32_t w = bm.h.width, h = bm.h.height;
    int32_t p = kind == kBitmap ? (w + 7) / 8 : w;
    int channels = kind == kRgb ? 3 : 1;
    bool invert = kind == kBitmap && bm.h.palette[0].red != 255;
    for (int c = 0; c < channels; ++c) {
        Bytes plane;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < p; ++x) {
                uint8_t v = channels == 3 ? bm.row(y)[3 * x + c] : bm.row(y)[x];
                plane.push_back(invert ? static_cast<uint8_t>(~v) : v);
            }
        }
        e.planes.push_back(plane);
    }
    if (kind == kIndexed) {
        for (int part = 0; part < 3; ++part) {
            for (int k = 0; k < 256; ++k) {
                const PaletteEntry& pe = bm.h.palette[k];
                e.palette.push_back(part == 0 ? pe.red : part == 1 ? pe.green : pe.blue);
            }
        }
    }
    return e;
}

// Mostly runs, some noise, some pairs: every packet kind occurs.
void fillMixed(Bitmap& bm, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < bm.h.height; ++y) {
        uint8_t* row = bm.row(y);
        for (int32_t x = 0; x < bm.h.bytesPerLine;) {
            int32_t run = static_cast<int32_t>(rng() % 3 == 0 ? 1 + rng() % 300 : 1 + rng() % 3);
            uint8_t v = static_cast<uint8_t>(rng());
            for (int32_t k = 0; k < run && x < bm.h.bytesPerLine; ++k) row[x++] = v;
        }
    }
}

// The pixels of a bitmap as RGB triplets, through its palette below 24 bits.
Bytes rgbPixels(const uint8_t* const* rows, int32_t w, int32_t h, int32_t bpp, const PaletteEntry* pal) {
    Bytes out;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (bpp == 24) {
                out.insert(out.end(), rows[y] + 3 * x, rows[y] + 3 * x + 3);
                continue;
            }
            int index = bpp == 1 ? (rows[y][x / 8] >> (7 - x % 8)) & 1 : rows[y][x];
            out.insert(out.end(), {pal[index].red, pal[index].green, pal[index].blue});
        }
    }
    return out;
}

Bytes rgbOf(Bitmap& bm) {
    std::vector<const uint8_t*> rows;
    for (int32_t y = 0; y < bm.h.height; ++y) rows.push_back(bm.row(y));
    return rgbPixels(rows.data(), bm.h.width, bm.h.height, bm.h.bitsPerPixel, bm.h.palette);
}

// The module's own loader, through fltLoad, into a target of the given depth.
int32_t loadRgb(const std::string& path, int32_t w, int32_t h, int32_t bpp, Bytes& rgb) {
    pxtest::LoadOutcome out = pxtest::runLoad(path, pxtest::makeTarget(w, h, bpp));
    if (out.result != RC_SUCCESS) return out.result;
    if (out.rows.size() != static_cast<size_t>(h)) return RC_FAILURE;
    std::vector<const uint8_t*> rows;
    for (const pxtest::DeliveredRow& row : out.rows) rows.push_back(row.bytes.data());
    std::vector<PaletteEntry> palette = out.atFirstRow.palette;
    palette.resize(256);
    rgb = rgbPixels(rows.data(), w, h, bpp, palette.data());
    return RC_SUCCESS;
}

void checkSaved(Bitmap& bm, Kind kind, const std::string& stem) {
    Host host;
    host.source = &bm.h;
    std::string path = pxtest::tempPath(stem);
    SaveRequest r = host.request(path, bppOf(kind));
    ASSERT_EQ(fltSave(&r), RC_SUCCESS);
    Bytes file = pxtest::readFile(path);
    Bytes rgb;
    EXPECT_EQ(loadRgb(path, bm.h.width, bm.h.height, bppOf(kind), rgb), RC_SUCCESS);
    EXPECT_TRUE(rgb == rgbOf(bm)) << "fltLoad gives other pixels";
    std::remove(path.c_str());
    Decoded d = savetest::decodeFile(file);
    ASSERT_TRUE(d.ok) << d.error;
    Expected e = expectedOf(bm, kind);
    static const int16_t modes[] = {0, 1, 2, 3};
    EXPECT_EQ(d.mode, modes[kind]);
    EXPECT_EQ(d.width, static_cast<uint32_t>(bm.h.width));
    EXPECT_EQ(d.height, static_cast<uint32_t>(bm.h.height));
    EXPECT_EQ(d.dataEnd, file.size());
    EXPECT_EQ(d.palette, e.palette);
    ASSERT_EQ(d.planes.size(), e.planes.size());
    for (size_t c = 0; c < e.planes.size(); ++c) EXPECT_TRUE(d.planes[c] == e.planes[c]) << "channel " << c;
}

TEST(SaveRoundTrip, GeneratedImagesOfEveryDepth) {
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {127, 3}, {128, 2}, {129, 5}, {300, 7}, {1001, 4}, {8, 9}};
    uint32_t seed = 1;
    for (Kind kind : {kBitmap, kGrey, kIndexed, kRgb}) {
        for (auto [w, h] : sizes) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " " + std::to_string(w) + "x" + std::to_string(h));
            Bitmap bm(w, h, bppOf(kind));
            fillMixed(bm, seed++);
            if (kind == kBitmap) bm.setPalette(seed % 2 ? savetest::blackWhite() : savetest::whiteBlack());
            if (kind == kGrey) KrnSetGrayPalette(&bm.h);
            if (kind == kIndexed) bm.setPalette(savetest::rampPalette(seed));
            checkSaved(bm, kind, "gen");
        }
    }
}

// The composite planes of a corpus file become a host bitmap: saved and
// decoded, they come back byte for byte, palette included.
TEST(SaveRoundTrip, CorpusComposites) {
    PXTEST_REQUIRE_CORPUS();
    int tested = 0;
    for (const auto& f : pxtest::corpusFiles()) {
        const auto& hd = f["header"];
        int depth = hd["depth"], mode = hd["mode"], channels = hd["channels"];
        if (!f["in_scope"].get<bool>() || (depth != 8 && depth != 1) || mode > 3) continue;
        if (channels != (mode == 3 ? 3 : 1) || f["references"]["composite_planes"].is_null()) continue;
        std::string name = f["file"];
        SCOPED_TRACE(name);
        int32_t w = hd["width"], h = hd["height"];
        Kind kind = static_cast<Kind>(mode);
        Bytes planes = pxtest::readFile(pxtest::corpusPath(f["references"]["composite_planes"]["file"]));
        int32_t p = kind == kBitmap ? (w + 7) / 8 : w;
        ASSERT_EQ(planes.size(), static_cast<size_t>(p) * h * channels);
        Bitmap bm(w, h, bppOf(kind));
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < p; ++x) {
                for (int c = 0; c < channels; ++c) {
                    bm.row(y)[x * channels + c] = planes[static_cast<size_t>(c) * p * h + y * p + x];
                }
            }
        }
        if (kind == kBitmap) bm.setPalette(savetest::whiteBlack());
        if (kind == kGrey) KrnSetGrayPalette(&bm.h);
        if (kind == kIndexed) {
            Bytes psd = pxtest::readFile(pxtest::corpusPath(name));
            ASSERT_GE(psd.size(), 30u + 768u);
            std::vector<PaletteEntry> pal;
            for (int k = 0; k < 256; ++k)
                pal.push_back(savetest::rgb(psd[30 + k], psd[30 + 256 + k], psd[30 + 512 + k]));
            bm.setPalette(pal);
            if (KrnIsGrayscaleBitmap(&bm.h) == 1) kind = kGrey;
        }
        checkSaved(bm, kind, "corpus");
        ++tested;
    }
    EXPECT_GT(tested, 0);
}

}  // namespace

// `pxpsd load`: each output format from small builder-made files, with the
// PNGs read back by Pillow.
#include "cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pxtest {
namespace {

using nlohmann::json;

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Mode, size, samples and palette of a PNG as Pillow reads it.
json pillowRead(const std::string& png) {
    static const char* kCode = R"(
import json, sys
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
d = {"mode": im.mode, "size": list(im.size)}
d["data"] = list(im.getdata()) if im.mode.startswith("I") else im.tobytes().hex()
d["palette"] = (im.getpalette() or [])[:12]
print(json.dumps(d))
)";
    RunResult r = runPython(kCode, {png});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += {digits[v >> 4], digits[v & 15]};
    return s;
}

PsdBuilder image(int16_t mode, int16_t channels, uint32_t columns, uint32_t rows, int16_t depth = 8) {
    PsdBuilder b;
    b.mode = mode;
    b.channels = channels;
    b.columns = columns;
    b.rows = rows;
    b.depth = depth;
    return b;
}

class CliLoad : public ::testing::Test {
protected:
    std::string write(const PsdBuilder& b, const std::string& name = "in.psd") {
        std::string path = dir.path(name);
        writeFile(path, b.build());
        return path;
    }
    RunResult load(const std::string& in, const std::string& out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"load", in, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPxpsd(args);
    }
    Bytes loaded(const std::string& in, const std::string& name) {
        RunResult r = load(in, dir.path(name));
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return fileExists(dir.path(name)) ? readFile(dir.path(name)) : Bytes{};
    }
    TempDir dir;
};

// 3 x 2 RGB (odd width, so rows are not padded in the outputs).
const Bytes kRed{1, 2, 3, 4, 5, 6}, kGreen{11, 12, 13, 14, 15, 16}, kBlue{21, 22, 23, 24, 25, 26};
const Bytes kRgbPixels{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24, 5, 15, 25, 6, 16, 26};

TEST_F(CliLoad, RgbToEveryFormat) {
    for (bool rle : {false, true}) {
        PsdBuilder b = image(3, 3, 3, 2);
        rle ? b.rlePlanes({kRed, kGreen, kBlue}) : b.rawPlanes({kRed, kGreen, kBlue});
        std::string in = write(b);
        EXPECT_EQ(loaded(in, "o.raw"), kRgbPixels);
        EXPECT_EQ(asText(loaded(in, "o.ppm")), "P6\n3 2\n255\n" + asText(kRgbPixels));
        EXPECT_EQ(asText(loaded(in, "o.pam")),
                  "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + asText(kRgbPixels));
        loaded(in, "o.png");
        json png = pillowRead(dir.path("o.png"));
        EXPECT_EQ(png["mode"], "RGB");
        EXPECT_EQ(png["size"], json::parse("[3, 2]"));
        EXPECT_EQ(png["data"], hex(kRgbPixels));

        RunResult null = load(in, "null:");
        EXPECT_EQ(null.status, 0) << null.err;
        EXPECT_TRUE(null.out.empty() && null.err.empty());
    }
}

// No columns and the largest height a file can declare: the raw output is
// empty at once, not after two thousand million empty rows; a PNG cannot
// hold such an image and says so.
TEST_F(CliLoad, AnImageWithoutColumnsGivesAnEmptyRawAndNoPng) {
    PsdBuilder b = image(3, 3, 0, 0x7FFFFFFF);
    b.rawPlanes({});
    std::string in = write(b);
    EXPECT_TRUE(loaded(in, "out.raw").empty());
    RunResult r = load(in, dir.path("out.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("RC_UNSUPPORTED_IMAGE"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir.path("out.png")));
}

TEST_F(CliLoad, ColourIsRefusedAsPgmAndNothingIsLeft) {
    PsdBuilder b = image(3, 3, 3, 2);
    b.rawPlanes({kRed, kGreen, kBlue});
    std::string in = write(b);
    RunResult r = load(in, dir.path("o.pgm"));
    expectFailure(r, dir.path("o.pgm"), "RC_BAD_PARAMETER");
    EXPECT_FALSE(fileExists(dir.path("o.pgm")));
}

TEST_F(CliLoad, GreyWithAnExtraChannelIsGreyAndAlphaForRawAndRunLengthAlike) {
    const Bytes grey{10, 20, 30, 40}, extra{255, 128, 0, 7};
    for (bool rle : {false, true}) {
        PsdBuilder b = image(1, 2, 2, 2);
        rle ? b.rlePlanes({grey, extra}) : b.rawPlanes({grey, extra});
        std::string in = write(b);
        Bytes pam = loaded(in, "o.pam");
        EXPECT_EQ(asText(pam), "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                                   asText(Bytes{10, 255, 20, 128, 30, 0, 40, 7}))
            << (rle ? "run-length" : "raw");
        loaded(in, "o.png");
        json png = pillowRead(dir.path("o.png"));
        EXPECT_EQ(png["mode"], "LA");
        EXPECT_EQ(png["data"], hex(Bytes{10, 255, 20, 128, 30, 0, 40, 7}));
        // PGM keeps the grey and says the alpha went.
        RunResult r = load(in, dir.path("o.pgm"));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(asText(readFile(dir.path("o.pgm"))), "P5\n2 2\n255\n" + asText(grey));
    }
}

TEST_F(CliLoad, SixteenBitGreyWithAnExtraChannelKeepsBothSamples) {
    for (bool rle : {false, true}) {
        PsdBuilder b = image(1, 2, 2, 1, 16);
        const Bytes grey{0x12, 0x34, 0x56, 0x78}, extra{0xFF, 0xFE, 0x00, 0x01};
        rle ? b.rlePlanes({grey, extra}) : b.rawPlanes({grey, extra});
        Bytes pam = loaded(write(b), "o.pam");
        EXPECT_EQ(asText(pam), "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                                   asText(Bytes{0x12, 0x34, 0xFF, 0xFE, 0x56, 0x78, 0x00, 0x01}))
            << (rle ? "run-length" : "raw");
    }
}

TEST_F(CliLoad, SixteenBitSamplesStayBigEndian) {
    PsdBuilder grey = image(1, 1, 2, 1, 16);
    grey.rawPlanes({Bytes{0x12, 0x34, 0xAB, 0xCD}});
    std::string in = write(grey, "grey16.psd");
    EXPECT_EQ(asText(loaded(in, "o.pgm")), "P5\n2 1\n65535\n" + asText(Bytes{0x12, 0x34, 0xAB, 0xCD}));
    loaded(in, "o.png");
    json png = pillowRead(dir.path("o.png"));
    EXPECT_EQ(png["data"], json::parse("[4660, 43981]"));

    PsdBuilder rgb = image(3, 3, 1, 1, 16);
    rgb.rlePlanes({Bytes{0x01, 0x02}, Bytes{0x03, 0x04}, Bytes{0x05, 0x06}});
    in = write(rgb, "rgb16.psd");
    EXPECT_EQ(loaded(in, "o.raw"), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(asText(loaded(in, "o.ppm")), "P6\n1 1\n65535\n" + asText(Bytes{1, 2, 3, 4, 5, 6}));
}

// Each sample form takes its own filter and deflate settings, and
// --png-level others again: none may change a pixel. Rows repeat and vary so
// that every filter and match kind has something to do.
TEST_F(CliLoad, EveryPngEncodingKeepsThePixels) {
    struct Form {
        const char* name;
        int16_t mode, channels, depth;
    };
    const Form forms[] = {{"rgb8", 3, 3, 8}, {"rgba8", 3, 4, 8}, {"rgb16", 3, 3, 16},
                          {"grey8", 1, 1, 8}, {"grey16", 1, 1, 16}, {"bitmap", 0, 1, 1}};
    const uint32_t width = 37, height = 9;
    for (const Form& f : forms) {
        const size_t rowBytes = f.depth == 1 ? (width + 7) / 8 : width * (f.depth / 8);
        std::vector<Bytes> planes(size_t(f.channels));
        for (size_t c = 0; c < planes.size(); ++c)
            for (uint32_t y = 0; y < height; ++y)
                for (size_t x = 0; x < rowBytes; ++x)
                    planes[c].push_back(uint8_t(x < rowBytes / 2 ? (y % 3) * 40 + c : (x * 7 + y * 13 + c * 5) % 256));
        PsdBuilder b = image(f.mode, f.channels, width, height, f.depth);
        b.rlePlanes(planes);
        std::string in = write(b, std::string(f.name) + ".psd");
        const Bytes raw = loaded(in, "o.raw");
        loaded(in, "o.png");
        const json reference = pillowRead(dir.path("o.png"));
        for (const char* level : {"0", "1", "6", "9"}) {
            RunResult r = load(in, dir.path("l.png"), {"--png-level", level});
            ASSERT_EQ(r.status, 0) << f.name << " level " << level << ": " << r.err;
            EXPECT_EQ(pillowRead(dir.path("l.png")), reference) << f.name << " level " << level;
        }
        if (f.depth == 8 && f.channels == 3) {
            EXPECT_EQ(reference["data"], hex(raw)) << f.name;
        }
    }
}

TEST_F(CliLoad, BitmapModeIsAOneBitPaletteImage) {
    // 10 pixels wide: the second byte of each row holds two pixels.
    PsdBuilder b = image(0, 1, 10, 2, 1);
    b.rawPlanes({Bytes{0xF0, 0x40, 0x0F, 0x80}});
    std::string in = write(b);
    loaded(in, "o.png");
    json png = pillowRead(dir.path("o.png"));
    EXPECT_EQ(png["mode"], "P");
    std::vector<int> palette = png["palette"].get<std::vector<int>>();
    ASSERT_GE(palette.size(), 6u);
    EXPECT_EQ(std::vector<int>(palette.begin(), palette.begin() + 6), (std::vector<int>{255, 255, 255, 0, 0, 0}));
    EXPECT_EQ(png["data"], hex(Bytes{1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0}));

    const Bytes whiteIsOne{0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(asText(loaded(in, "o.pam")),
              "P7\nWIDTH 10\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" + asText(whiteIsOne));
    Bytes grey;
    for (uint8_t v : whiteIsOne) grey.push_back(v ? 255 : 0);
    EXPECT_EQ(asText(loaded(in, "o.pgm")), "P5\n10 2\n255\n" + asText(grey));
    EXPECT_EQ(loaded(in, "o.raw"), (Bytes{0xF0, 0x40, 0x0F, 0x80}));
}

TEST_F(CliLoad, IndexedKeepsItsPalette) {
    PsdBuilder b = image(2, 1, 3, 1);
    b.palette({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}});
    b.rawPlanes({Bytes{2, 0, 1}});
    std::string in = write(b);
    loaded(in, "o.png");
    json png = pillowRead(dir.path("o.png"));
    EXPECT_EQ(png["mode"], "P");
    EXPECT_EQ(png["data"], hex(Bytes{2, 0, 1}));
    std::vector<int> palette = png["palette"].get<std::vector<int>>();
    ASSERT_GE(palette.size(), 9u);
    EXPECT_EQ(std::vector<int>(palette.begin(), palette.begin() + 9),
              (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(asText(loaded(in, "o.ppm")), "P6\n3 1\n255\n" + asText(Bytes{70, 80, 90, 10, 20, 30, 40, 50, 60}));
}

TEST_F(CliLoad, RgbWithAlphaIsRgba) {
    PsdBuilder b = image(3, 4, 2, 1);
    b.rlePlanes({Bytes{1, 2}, Bytes{3, 4}, Bytes{5, 6}, Bytes{255, 0}});
    std::string in = write(b);
    loaded(in, "o.png");
    json png = pillowRead(dir.path("o.png"));
    EXPECT_EQ(png["mode"], "RGBA");
    EXPECT_EQ(png["data"], hex(Bytes{1, 3, 5, 255, 2, 4, 6, 0}));
    RunResult r = load(in, dir.path("o.ppm"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(splitLines(r.err).size(), 1u) << "one warning line: " << r.err;
    EXPECT_EQ(asText(readFile(dir.path("o.ppm"))), "P6\n2 1\n255\n" + asText(Bytes{1, 3, 5, 2, 4, 6}));
}

TEST_F(CliLoad, CmykAndLabArriveAsRgb) {
    PsdBuilder cmyk = image(4, 4, 3, 2);
    cmyk.rlePlanes(std::vector<Bytes>(4, Bytes(6, 0)));
    PsdBuilder lab = image(9, 3, 3, 2);
    lab.rawPlanes({Bytes(6, 255), Bytes(6, 128), Bytes(6, 128)});
    for (const PsdBuilder* b : {&cmyk, &lab}) {
        std::string in = write(*b);
        loaded(in, "o.png");
        json png = pillowRead(dir.path("o.png"));
        EXPECT_EQ(png["mode"], "RGB");
        EXPECT_EQ(png["size"], json::parse("[3, 2]"));
        EXPECT_EQ(loaded(in, "o.raw").size(), 18u);
    }
}

TEST_F(CliLoad, SixteenBitRgbWithAnExtraChannelIsRefusedForImages) {
    PsdBuilder b = image(3, 4, 1, 1, 16);
    b.rawPlanes(std::vector<Bytes>(4, Bytes{1, 2}));
    std::string in = write(b);
    expectFailure(load(in, dir.path("o.png")), in, "RC_UNSUPPORTED_IMAGE");
    EXPECT_FALSE(fileExists(dir.path("o.png")));
}

TEST_F(CliLoad, RawFollowsBpp) {
    PsdBuilder b = image(3, 3, 3, 2);
    b.rawPlanes({kRed, kGreen, kBlue});
    std::string in = write(b);
    RunResult r = load(in, dir.path("o.raw"), {"--bpp", "32"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes raw = readFile(dir.path("o.raw"));
    ASSERT_EQ(raw.size(), 24u) << "two rows of 3 x 4 bytes";
    EXPECT_EQ((Bytes{raw[0], raw[1], raw[2], raw[4], raw[5], raw[6]}), (Bytes{1, 11, 21, 2, 12, 22}));
    expectFailure(load(in, "null:", {"--bpp", "12"}), in, "RC_BAD_BITS_PER_PIXEL");
}

TEST_F(CliLoad, ATruncatedFileFailsAndLeavesNoOutput) {
    PsdBuilder b = image(3, 3, 3, 2);
    b.rawPlanes({kRed, kGreen, Bytes{21, 22}});
    std::string in = write(b);
    for (const char* name : {"o.png", "o.pam", "o.raw"}) {
        RunResult r = load(in, dir.path(name));
        expectFailure(r, in, "RC_READ_FAILED");
        EXPECT_FALSE(fileExists(dir.path(name))) << name;
    }
}

TEST_F(CliLoad, AnOutputThatCannotBeCreatedIsNamed) {
    PsdBuilder b = image(3, 3, 3, 2);
    b.rawPlanes({kRed, kGreen, kBlue});
    std::string in = write(b);
    std::string out = dir.path("no/such/dir/o.png");
    expectFailure(load(in, out), out, "RC_CREATE_FAILED");
}

TEST_F(CliLoad, TheInputIsNeverItsOwnOutput) {
    PsdBuilder b = image(3, 3, 3, 2);
    b.rawPlanes({kRed, kGreen, kBlue});
    std::string in = write(b, "same.raw");
    Bytes before = readFile(in);
    expectFailure(load(in, in), in, "RC_CREATE_FAILED");
    EXPECT_EQ(readFile(in), before);
}

TEST_F(CliLoad, ProgressEndsAtOneHundredPercent) {
    PsdBuilder b = image(3, 3, 3, 2);
    b.rawPlanes({kRed, kGreen, kBlue});
    RunResult r = load(write(b), dir.path("o.png"), {"--progress"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pxtest

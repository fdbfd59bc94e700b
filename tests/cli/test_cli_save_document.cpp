// `pxpsd save` of what only the module's document save writes: 16-bit
// samples, version 2 on request, colour profiles, layers over a Background
// with their composite as the merged image, merged transparency, and layer
// trees from layers.json.
// psd-tools and ImageMagick read the files back.
#include "cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pxtest {
namespace {

using nlohmann::json;

// png(path, mode, w, h, depth, samples, iccp=None, srgb=False): a PNG
// written sample by sample, so that 16-bit colour and chunks are exact.
const char* const kPngWriter = R"(
import struct, sys, zlib
def png(path, mode, w, h, depth, samples, iccp=None, srgb=False):
    kinds = {'L': (0, 1), 'LA': (4, 2), 'RGB': (2, 3), 'RGBA': (6, 4)}
    ct, n = kinds[mode]
    fmt = '>%d%s' % (w * n, 'H' if depth == 16 else 'B')
    rows = b''.join(b'\0' + struct.pack(fmt, *samples[y * w * n:(y + 1) * w * n]) for y in range(h))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ct, 0, 0, 0))
    if iccp is not None: out += chunk(b'iCCP', b'p\0\0' + zlib.compress(iccp))
    if srgb: out += chunk(b'sRGB', b'\0')
    out += chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
    open(path, 'wb').write(out)
)";

class CliSaveDocument : public ::testing::Test {
protected:
    // The PNG writer goes in front of the given code, so scripts can call png() and use struct,
    // sys and zlib without importing them. A failed assertion here leaves only this helper; the
    // calling test goes on.
    void python(const std::string& code, std::vector<std::string> args = {}) {
        RunResult r = runPython(std::string(kPngWriter) + code, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The script may print nothing but JSON. If it fails, null comes back in place of parsing
    // output that is not there, so the caller's comparison fails instead of the parser throwing.
    json pythonJson(const std::string& code, std::vector<std::string> args) {
        RunResult r = runPython(std::string(kPngWriter) + "import json\n" + code, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out) : json();
    }
    // Hands the result back so that a caller can also look at warnings, which may accompany a
    // status of 0.
    RunResult ok(const std::vector<std::string>& args) {
        RunResult r = runPxpsd(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // psd-tools' view: version, depth, mode, merged samples as stored, layers.
    json toolsView(const std::string& psd) {
        // psd-tools gives samples as fractions from 0 to 1, so they are multiplied by 65535 or 255
        // and rounded to get back the stored integers. `fill` is None when a layer has no fill
        // opacity block, which keeps "not written" apart from a written 255.
        return pythonJson(R"(
from psd_tools import PSDImage
from psd_tools.constants import Tag
import numpy as np
p = PSDImage.open(sys.argv[1])
top = 65535 if p.depth == 16 else 255
def samples(img):
    return [int(round(v * top)) for v in np.asarray(img, dtype=float).ravel()]
def tree(group):
    return [{'name': l.name, 'group': l.is_group(), 'visible': l.visible, 'blend': str(l.blend_mode).split('.')[-1],
             'children': tree(l) if l.is_group() else None, 'opacity': l.opacity,
             'fill': l.tagged_blocks.get_data(Tag.BLEND_FILL_OPACITY) if l.tagged_blocks else None,
             'offset': list(l.offset), 'size': list(l.size)} for l in group]
print(json.dumps({'version': p.version, 'depth': p.depth, 'mode': int(p.color_mode), 'size': list(p.size),
                  'channels': p.channels, 'merged': samples(p.numpy()), 'layers': tree(p)}))
)",
                          {psd});
    }
    // ImageMagick's decode of the merged image, samples at the file's depth;
    // with alpha, its alpha alone.
    json magickSamples(const std::string& psd, int depth, const char* map, bool alpha = false) {
        std::vector<std::string> args{psd + "[0]", "-endian", "MSB", "-depth", std::to_string(depth)};
        if (alpha) args.insert(args.begin() + 1, {"-alpha", "extract"});
        args.push_back(std::string(map) + ":" + dir.path("magick.raw"));
        RunResult r = runProgram("/usr/bin/convert", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return pythonJson(
            "d = open(sys.argv[1], 'rb').read()\n"
            "print(json.dumps(list(struct.unpack('>%dH' % (len(d) // 2), d) if " +
                std::to_string(depth) + " == 16 else list(d))))",
            {dir.path("magick.raw")});
    }
    TempDir dir;
};

TEST_F(CliSaveDocument, SixteenBitImagesKeepEverySampleInEveryReader) {
    // `psdMode` is the colour mode expected in the file, and `map` the channel order that
    // ImageMagick is asked to dump.
    struct Case {
        const char* mode;
        int channels, psdMode;
        const char* map;
    };
    const Case cases[] = {{"L", 1, 1, "gray"}, {"RGB", 3, 3, "rgb"}};
    for (const Case& c : cases) {
        // Values that an 8-bit path loses: low bytes, 1, 65534.
        std::vector<int> samples;
        // The step of 7919 spreads the values and fills the low bytes: i = 3 gives 23758, which is
        // 92 in the high byte and 206 in the low. A trip through 8 bits could not bring that back.
        for (int i = 0; i < 3 * 2 * c.channels; ++i) samples.push_back((i * 7919 + 1) % 65536);
        samples[1] = 1;
        samples[2] = 65534;
        const std::string png = dir.path("in.png"), psd = dir.path("out.psd");
        // A JSON array of integers is also a valid Python list, so the samples go into the script
        // as they are.
        python("png(sys.argv[1], '" + std::string(c.mode) + "', 3, 2, 16, " + json(samples).dump() + ")", {png});
        ok({"save", png, psd});
        json view = toolsView(psd);
        EXPECT_EQ(view["depth"], 16) << c.mode;
        EXPECT_EQ(view["mode"], c.psdMode) << c.mode;
        // Two independent readers have to agree with the input, here psd-tools and on the next
        // line ImageMagick, so a misreading in one of them cannot hide an error.
        EXPECT_EQ(view["merged"], json(samples)) << c.mode;
        EXPECT_EQ(magickSamples(psd, 16, c.map), json(samples)) << c.mode;

        // As a layer: Lr16 records, the same samples.
        ok({"save", png, psd, "--layer", png + "@1,0:deep"});
        // Index 1 is the added layer, since the Background comes first. The layer is as wide as
        // the canvas but starts one pixel to the right, so its last column hangs over the edge.
        // Its samples must still all be in the file.
        view = pythonJson(R"(
from psd_tools import PSDImage
import numpy as np
p = PSDImage.open(sys.argv[1])
l = p[1]
v = l.numpy()[..., :int(sys.argv[2])]  # a grey layer comes as three equal channels
print(json.dumps([p.depth, l.name, list(l.offset), [int(round(x * 65535)) for x in v.ravel()]]))
)",
                          {psd, std::to_string(c.channels)});
        EXPECT_EQ(view, json::array({16, "deep", {1, 0}, samples})) << c.mode;

        // Writes over the same file, so the depth read next can only be 8 if the option took
        // effect on a 16-bit input.
        ok({"save", png, psd, "--depth", "8"});
        EXPECT_EQ(toolsView(psd)["depth"], 8) << c.mode;
    }
}

TEST_F(CliSaveDocument, VersionTwoIsWrittenWhenAskedOrByName) {
    const std::string png = dir.path("in.png");
    python("png(sys.argv[1], 'RGB', 2, 1, 8, [1, 2, 3, 250, 251, 252])", {png});
    // `merged` is the expected merged image as plain samples. It is stated per case because the
    // last one has a layer that changes the picture.
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        int version;
        std::vector<int> merged;
    };
    const std::vector<int> plain{1, 2, 3, 250, 251, 252};
    // Version 2 comes from the option or from the name's ending in either letter case. In the last
    // case the layer starts at x = 1, so its first pixel 1, 2, 3 covers the canvas's second one
    // and its own second pixel falls off the edge.
    const Case cases[] = {
        {"a.psd", {}, 1, plain},
        {"b.psd", {"--psb"}, 2, plain},
        {"c.psb", {}, 2, plain},
        {"d.PSB", {"--layer", png + "@1,0"}, 2, {1, 2, 3, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"save", png, dir.path(c.out)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ok(args);
        json view = toolsView(dir.path(c.out));
        EXPECT_EQ(view["version"], c.version) << c.out;
        EXPECT_EQ(magickSamples(dir.path(c.out), 8, "rgb"), view["merged"]) << c.out;
        EXPECT_EQ(view["merged"], json(c.merged)) << c.out;
        // And pxpsd reads its own version-2 files.
        ok({"load", dir.path(c.out), dir.path("back.ppm")});
        // The last six bytes of the PPM are its two RGB pixels, so the script need not parse the
        // header.
        EXPECT_EQ(pythonJson("print(json.dumps(list(open(sys.argv[1], 'rb').read()[-6:])))", {dir.path("back.ppm")}),
                  json(c.merged))
            << c.out;
    }
}

TEST_F(CliSaveDocument, ProfilesGoIntoTheDocumentAsTheyAre) {
    // A real RGB profile; on the way in libpng vets it (an odd length is
    // refused there, so the module's padding is tested with the module).
    python(R"(
from PIL import ImageCms
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
open(sys.argv[1], 'wb').write(icc)
png(sys.argv[2], 'RGB', 1, 1, 8, [10, 20, 30], iccp=icc)
png(sys.argv[3], 'RGB', 1, 1, 16, [10, 20, 30], iccp=icc)
png(sys.argv[4], 'RGB', 1, 1, 8, [10, 20, 30], srgb=True)
)",
           {dir.path("p.icc"), dir.path("icc.png"), dir.path("deep.png"), dir.path("srgb.png")});
    // Stream buffer iterators take the bytes unformatted, so whitespace is not skipped. The extra
    // parentheses around the first argument keep the line from being read as a function
    // declaration.
    auto slurp = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    const std::string icc = slurp(dir.path("p.icc"));
    // Image resource 1039 is where a PSD holds its ICC profile. The bytes travel as hex because
    // JSON cannot carry raw binary, and a file without the resource gives null.
    const char* const readProfile = R"(
from psd_tools import PSDImage
p = PSDImage.open(sys.argv[1])
r = p.image_resources.get_data(1039)
print(json.dumps(None if r is None else r.hex()))
)";
    // Produces lower-case digits to match Python's hex(). The unsigned loop variable matters: a
    // byte such as 0xE4 held in a signed char would shift to a negative index.
    auto hexOf = [](const std::string& s) {
        static const char* digits = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) h += {digits[ch >> 4], digits[ch & 15]};
        return h;
    };
    // The profile must arrive byte for byte, first in an 8-bit document and then in a 16-bit one.
    ok({"save", dir.path("icc.png"), dir.path("icc.psd")});
    EXPECT_EQ(pythonJson(readProfile, {dir.path("icc.psd")}), hexOf(icc));
    ok({"save", dir.path("deep.png"), dir.path("deep.psd")});
    EXPECT_EQ(pythonJson(readProfile, {dir.path("deep.psd")}), hexOf(icc));

    // The sRGB chunk marks the document sRGB with a profile of that space.
    ok({"save", dir.path("srgb.png"), dir.path("srgb.psd")});
    // The sRGB chunk holds no profile bytes to compare with, so the test asks the profile found in
    // the file for its own description.
    json marked = pythonJson(R"(
from psd_tools import PSDImage
from PIL import ImageCms
import io
r = PSDImage.open(sys.argv[1]).image_resources.get_data(1039)
print(json.dumps(ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(io.BytesIO(r))).strip()))
)",
                             {dir.path("srgb.psd")});
    EXPECT_NE(marked.get<std::string>().find("sRGB"), std::string::npos) << marked;

    // An RGB profile cannot describe grey samples: left out, with a word.
    RunResult grey = ok({"save", dir.path("icc.png"), dir.path("grey.psd"), "--bpp", "8"});
    // Leaving the profile out is a warning and not a failure: ok() has already required a status
    // of 0, and the next check finds no profile resource in the file.
    EXPECT_NE(grey.err.find("profile is left out"), std::string::npos) << grey.err;
    EXPECT_EQ(pythonJson(readProfile, {dir.path("grey.psd")}), nullptr);
}

// The merged image is what the layers make: psd-tools composing the layers
// and every reader of the merged image see the same picture.
TEST_F(CliSaveDocument, LayersOverTheBackgroundMakeTheMergedImage) {
    python(R"(
png(sys.argv[1], 'RGB', 4, 3, 8, [20, 40, 60] * 12)
png(sys.argv[2], 'RGBA', 2, 2, 8, [255, 0, 0, 255,  0, 255, 0, 128,  0, 0, 255, 0,  200, 100, 50, 77])
png(sys.argv[3], 'LA', 3, 1, 8, [250, 255,  128, 200,  0, 30])
)",
           {dir.path("canvas.png"), dir.path("a.png"), dir.path("b.png")});
    const std::string layersOf = R"(
from psd_tools import PSDImage
import numpy as np
p = PSDImage.open(sys.argv[1])
stored = np.asarray(p.topil().convert('RGBA'), dtype=int)
drawn = np.asarray(p.composite(force=True).convert('RGBA'), dtype=int)
print(json.dumps({'names': [l.name for l in p], 'channels': p.channels,
                  'differ': int(np.abs(stored - drawn).max())}))
)";
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> names;
        int channels;
    };
    const Case cases[] = {
        {{}, {"Background", "Layer 1", "Layer 2"}, 3},
        {{"--no-background"}, {"Layer 1", "Layer 2"}, 4},  // uncovered canvas stays transparent
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{
            "save",    dir.path("canvas.png"),    dir.path("out.psd"), "--layer", dir.path("a.png") + "@-1,1",
            "--layer", dir.path("b.png") + "@2,2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ok(args);
        json v = pythonJson(layersOf, {dir.path("out.psd")});
        EXPECT_EQ(v["names"], json(c.names));
        EXPECT_EQ(v["channels"], c.channels);
        // psd-tools rounds its composite down by a level, and takes the
        // white of the stored transparent merged image out again at 8 bits
        // (up to 2 levels at alpha 77).
        EXPECT_LE(v["differ"].get<int>(), 2) << "stored merged image against psd-tools' composite";
    }
    // Exact values where layers meet: the half-transparent green over the
    // background, and ImageMagick reading the same merged image.
    ok({"save", dir.path("canvas.png"), dir.path("out.psd"), "--layer", dir.path("a.png") + "@-1,1"});
    json m = magickSamples(dir.path("out.psd"), 8, "rgb");
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(json({m[12], m[13], m[14]}), json({10, 148, 30}));  // (0,1): green 128/255 over (20,40,60)
    EXPECT_EQ(json({m[24], m[25], m[26]}), json({74, 58, 57}));   // (0,2): alpha 77
    EXPECT_EQ(json({m[27], m[28], m[29]}), json({20, 40, 60}));   // (1,2): outside the layer
}

// psd-tools' record as stored: channels, depth, the stored layer count
// (from "Lr16" at 16 bits), the layer names and the merged image's planes.
const char* const kStoredView = R"(
from psd_tools import PSDImage
p = PSDImage.open(sys.argv[1])
r = p._record
info = r._get_layer_info()
def samples(plane):
    plane = bytes(plane)
    return list(struct.unpack('>%dH' % (len(plane) // 2), plane)) if p.depth == 16 else list(plane)
print(json.dumps({'channels': p.channels, 'depth': p.depth, 'count': info.layer_count if info else 0,
                  'names': [l.name for l in p], 'planes': [samples(c) for c in r.image_data.get_data(r.header, True)]}))
)";

// An image's transparency is the document's merged transparency: the first
// extra channel, announced by a negative layer count (the picture is then
// also the one layer "Background"), the colour stored over white as readers
// expect it. ImageMagick, which reads the merged image, sees the alpha.
TEST_F(CliSaveDocument, TransparentImagesKeepTheirTransparency) {
    struct Case {
        const char* what;
        const char* container;  // png or pam
        int colors, depth;
    };
    const Case cases[] = {
        {"RGBA", "png", 3, 8},          {"grey and alpha", "png", 1, 8},
        {"RGBA 16", "png", 3, 16},      {"grey and alpha 16", "png", 1, 16},
        {"PAM RGB_ALPHA", "pam", 3, 8}, {"PAM GRAYSCALE_ALPHA 16", "pam", 1, 16},
    };
    for (const Case& c : cases) {
        const int top = c.depth == 16 ? 65535 : 255;
        // Clear, opaque, half, the least and the most short of opaque.
        const std::vector<int> alphas{0, top, top / 2 + 1, 1, top - 1, 77 * (top / 255)};
        std::vector<int> samples;
        for (size_t i = 0; i < alphas.size(); ++i) {
            for (int k = 0; k < c.colors; ++k) samples.push_back(int((i * 53 + size_t(k) * 97) * (top / 255)) % top);
            samples.push_back(alphas[i]);
        }
        const std::string in = dir.path(std::string("in.") + c.container), psd = dir.path("out.psd");
        python(
            "import sys\n"
            "mode, form, depth, s = sys.argv[2], sys.argv[3], int(sys.argv[4]), " +
                json(samples).dump() +
                "\n"
                "if form == 'png': png(sys.argv[1], mode, 3, 2, depth, s)\n"
                "else:\n"
                "    head = 'P7\\nWIDTH 3\\nHEIGHT 2\\nDEPTH %d\\nMAXVAL %d\\nTUPLTYPE %s\\nENDHDR\\n' % (\n"
                "        len(mode), 2 ** depth - 1, 'RGB_ALPHA' if mode == 'RGBA' else 'GRAYSCALE_ALPHA')\n"
                "    body = struct.pack('>%d%s' % (len(s), 'H' if depth == 16 else 'B'), *s)\n"
                "    open(sys.argv[1], 'wb').write(head.encode() + body)\n",
            {in, c.colors == 3 ? "RGBA" : "LA", c.container, std::to_string(c.depth)});
        RunResult saved = ok({"save", in, psd});
        EXPECT_EQ(saved.err, "") << c.what;

        json view = pythonJson(kStoredView, {psd});
        EXPECT_EQ(view["channels"], c.colors + 1) << c.what;
        EXPECT_EQ(view["depth"], c.depth) << c.what;
        EXPECT_EQ(view["count"], -1) << c.what;
        EXPECT_EQ(view["names"], json({"Background"})) << c.what;
        json matted = json::array();
        for (int k = 0; k < c.colors; ++k) {
            json plane = json::array();
            for (size_t i = 0; i < alphas.size(); ++i) {
                const int64_t colour = samples[i * size_t(c.colors + 1) + size_t(k)], a = alphas[i];
                plane.push_back((colour * a + int64_t(top) * (top - a) + top / 2) / top);
            }
            matted.push_back(plane);
        }
        matted.push_back(alphas);
        EXPECT_EQ(view["planes"], matted) << c.what;

        EXPECT_EQ(magickSamples(psd, c.depth, "gray", true), json(alphas)) << c.what;

        // Exported by `pxpsd layers` (colour un-matted) and saved again:
        // the same merged image.
        const std::string export_ = dir.path("L"), again = dir.path("again.psd");
        ok({"layers", psd, export_});
        ok({"save", "--from-layers", export_, again});
        json back = pythonJson(kStoredView, {again});
        EXPECT_EQ(back["count"], -1) << c.what;
        EXPECT_EQ(back["planes"], matted) << c.what;
    }
}

// Every other way to a document keeps the transparency too: converted
// (--bpp, --depth), from an export of a transparent document and back,
// from layers that leave the canvas uncovered; only a bi-level document,
// which has no room for it, drops it with a warning.
TEST_F(CliSaveDocument, EverySavePathKeepsTheTransparency) {
    const std::string d = dir.path("d");
    std::filesystem::create_directories(d);
    python(R"(
png(sys.argv[1], 'RGBA', 2, 2, 16, [60000, 0, 0, 65535,  0, 30000, 0, 0,  0, 0, 900, 40000,  5, 5, 5, 65535])
png(sys.argv[2], 'RGB', 3, 2, 8, [40] * 18)
png(sys.argv[3] + '/composite.png', 'RGBA', 2, 1, 8, [10, 20, 30, 0,  200, 100, 0, 128])
open(sys.argv[3] + '/layers.json', 'w').write('{"width": 2, "height": 1, "layers": []}')
)",
           {dir.path("a.png"), dir.path("opaque.png"), d});
    ok({"save", dir.path("a.png"), dir.path("export.psd")});
    ok({"layers", dir.path("export.psd"), dir.path("L")});
    struct Case {
        std::vector<std::string> args;
        int channels, depth, count;
        bool warns;
        size_t clear;  // a pixel of alpha 0
    };
    const Case cases[] = {
        {{"save", dir.path("a.png"), "OUT", "--bpp", "8"}, 2, 16, -1, false, 1},
        {{"save", dir.path("a.png"), "OUT", "--depth", "8"}, 4, 8, -1, false, 1},
        {{"save", "--from-layers", dir.path("L"), "OUT"}, 4, 16, -1, false, 1},
        {{"save", "--from-layers", dir.path("L"), "OUT", "--depth", "8"}, 4, 8, -1, false, 1},
        {{"save", "--from-layers", d, "OUT"}, 4, 8, -1, false, 0},  // the composite becomes the layer
        {{"save", dir.path("opaque.png"), "OUT", "--no-background", "--layer", dir.path("a.png") + "@1,0"},
         4,
         16,
         -1,
         false,
         0},
        {{"save", dir.path("a.png"), "OUT", "--bpp", "1"}, 1, 1, 0, true, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "OUT") a = dir.path("out.psd");
        RunResult r = ok(args);
        const std::string what = json(c.args).dump();
        EXPECT_EQ(r.err.find("alpha channel is dropped") != std::string::npos, c.warns) << what << r.err;
        json view = pythonJson(kStoredView, {dir.path("out.psd")});
        EXPECT_EQ(view["channels"], c.channels) << what;
        EXPECT_EQ(view["depth"], c.depth) << what;
        EXPECT_EQ(view["count"], c.count) << what;
        if (c.count == 0) continue;
        // A clear pixel is stored white, and is clear.
        const json& planes = view["planes"];
        EXPECT_EQ(planes[0][c.clear], c.depth == 16 ? 65535 : 255) << what;
        EXPECT_EQ(planes.back()[c.clear], 0) << what;
    }
}

// layers.json with the layer tree: kinds, visibility, parents, blend modes
// by name, fill opacity apart from opacity. psd-tools reads the groups back.
TEST_F(CliSaveDocument, LayerTreesFromLayersJson) {
    const std::string d = dir.path("d");
    std::filesystem::create_directories(d);
    // Images exist only for indexes 1, 2 and 4. Records 0 and 3 are the two ends of the folder,
    // have no area and are saved without a picture file.
    python(R"(
d = sys.argv[1]
png(d + '/composite.png', 'RGB', 2, 2, 8, [9] * 12)
for i in (1, 2, 4):
    png(d + '/layer-%d.png' % i, 'RGBA', 1, 1, 8, [i * 40, 0, 0, 255])
)",
           {d});
    // Bottom first: the marker that opens the folder, its children, the
    // folder's record; a hidden folder hides its child without its own flag.
    json doc = json::parse(R"({"width": 2, "height": 2, "layers": [
      {"index": 0, "name": "</Layer group>", "kind": "group end", "left": 0, "top": 0, "width": 0, "height": 0,
       "parent": 3},
      {"index": 1, "name": "inside", "kind": "pixel", "left": 1, "top": 0, "width": 1, "height": 1, "parent": 3,
       "blendMode": "multiply", "visible": true, "fillOpacity": 51},
      {"index": 2, "name": "hidden inside", "left": 0, "top": 1, "width": 1, "height": 1, "parent": 3,
       "blendKey": "scrn", "visible": false},
      {"index": 3, "name": "Folder", "kind": "group", "left": 0, "top": 0, "width": 0, "height": 0, "parent": null,
       "blendMode": "pass through", "visible": true},
      {"index": 4, "name": "top", "kind": "type", "left": 0, "top": 0, "width": 1, "height": 1, "parent": null,
       "visible": false, "opacity": 128}
    ]})");
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before pxpsd opens it.
    std::ofstream(d + "/layers.json") << doc.dump();
    ok({"save", "--from-layers", d, dir.path("tree.psd")});
    json view = toolsView(dir.path("tree.psd"));
    // The marker record does not appear as a layer; it only bounds the folder. Fields absent from
    // the input show their defaults: opacity 255, blend mode normal, visible, and no fill opacity
    // block. The blend key "scrn" and the name "multiply" are two ways to state a mode.
    json expected = json::parse(R"([
      {"name": "Folder", "group": true, "visible": true, "blend": "PASS_THROUGH", "offset": [0, 0], "size": [0, 0],
       "opacity": 255, "fill": null, "children": [
         {"name": "inside", "group": false, "visible": true, "blend": "MULTIPLY", "offset": [1, 0], "size": [1, 1],
          "opacity": 255, "fill": 51, "children": null},
         {"name": "hidden inside", "group": false, "visible": false, "blend": "SCREEN", "offset": [0, 1],
          "size": [1, 1], "opacity": 255, "fill": null, "children": null}]},
      {"name": "top", "group": false, "visible": false, "blend": "NORMAL", "offset": [0, 0], "size": [1, 1],
       "opacity": 128, "fill": null, "children": null}
    ])");
    // psd-tools gives a group's offset and size from its children.
    for (json& l : view["layers"])
        if (l["group"]) l.erase("offset"), l.erase("size");
    // The expected folder has to lose the same two keys, since the comparison covers whole objects
    // and an extra key would count as a difference.
    for (json& l : expected)
        if (l["group"]) l.erase("offset"), l.erase("size");
    EXPECT_EQ(view["layers"], expected) << view["layers"].dump(1);

    // A folder hidden as a whole: its children keep their own flags.
    doc["layers"][3]["visible"] = false;
    // The child is marked invisible together with its folder. Visibility in layers.json is what
    // one sees, so a child hidden by its folder is saved with its own flag on, and showing the
    // folder again would bring it back.
    doc["layers"][1]["visible"] = false;
    std::ofstream(d + "/layers.json") << doc.dump();
    ok({"save", "--from-layers", d, dir.path("tree.psd")});
    view = toolsView(dir.path("tree.psd"));
    EXPECT_EQ(view["layers"][0]["visible"], false);
    // Child 0 is the layer "inside", record 1 of the JSON, because the marker below it is not
    // counted among the children.
    EXPECT_EQ(view["layers"][0]["children"][0]["visible"], true);
}

// Masks from layers.json: rectangle off the layer's, default colour, flags
// and the grey image; a rectangle whose image the export could not write is
// left out with a warning; an image of another size is refused.
TEST_F(CliSaveDocument, MasksFromLayersJson) {
    const std::string d = dir.path("d");
    std::filesystem::create_directories(d);
    python(R"(
d = sys.argv[1]
png(d + '/composite.png', 'RGB', 3, 2, 8, [9] * 18)
png(d + '/layer-0.png', 'RGBA', 2, 2, 8, [200, 0, 0, 255] * 4)
png(d + '/layer-1.png', 'RGB', 1, 1, 8, [0, 200, 0])
png(d + '/layer-0-mask.png', 'L', 2, 1, 8, [7, 250])
)",
           {d});
    // The first mask covers x = 1 to 2 in row 1, while its layer covers x = 0 to 1, so it sticks
    // out to the right. The second has a rectangle but a null image.
    json doc = json::parse(R"({"width": 3, "height": 2, "layers": [
      {"index": 0, "name": "masked", "left": 0, "top": 0, "width": 2, "height": 2,
       "mask": {"left": 1, "top": 1, "width": 2, "height": 1, "defaultColor": 255, "relative": true,
                "disabled": true, "invert": false, "image": "layer-0-mask.png"}},
      {"index": 1, "name": "unread mask", "left": 0, "top": 0, "width": 1, "height": 1,
       "mask": {"left": 0, "top": 0, "width": 1, "height": 1, "defaultColor": 0, "image": null}}
    ]})");
    std::ofstream(d + "/layers.json") << doc.dump();
    RunResult r = ok({"save", "--from-layers", d, dir.path("m.psd")});
    // The whole error output is compared, so the warning must come once and nothing may be said
    // about the first mask, even though it is disabled.
    EXPECT_EQ(r.err, "pxpsd: warning: " + d + "/layers.json: the mask of layer 1 has no image; it is left out\n");
    json view = pythonJson(R"(
from psd_tools import PSDImage
import numpy as np
p = PSDImage.open(sys.argv[1])
def mask(l):
    m = l.mask
    if m is None: return None
    return {'bbox': list(m.bbox), 'default': m.background_color, 'relative': m.flags.pos_relative_to_layer,
            'disabled': m.disabled, 'pixels': [int(round(v * 255)) for v in np.asarray(l.numpy('mask')).ravel()]}
print(json.dumps([mask(l) for l in p]))
)",
                           {dir.path("m.psd")});
    // The box is left, top, right, bottom with the far edges excluded: 1 + 2 = 3 and 1 + 1 = 2.
    // The pixels match the mask image despite the disabled flag, and the layer whose mask was left
    // out has none.
    EXPECT_EQ(view, json::parse(R"([{"bbox": [1, 1, 3, 2], "default": 255, "relative": true, "disabled": true,
                                     "pixels": [7, 250]}, null])"));

    // Removing the other mask leaves one thing to object to: a rectangle 3 wide over an image that
    // is 2 wide.
    doc["layers"][1].erase("mask");
    doc["layers"][0]["mask"]["width"] = 3;
    std::ofstream(d + "/layers.json") << doc.dump();
    r = runPxpsd({"save", "--from-layers", d, dir.path("bad.psd")});
    // The failure names the mask image and not layers.json, with a bad parameter as its code;
    // faults in the fields themselves are reported as a bad format of layers.json.
    expectFailure(r, d + "/layer-0-mask.png", "RC_BAD_PARAMETER");
    EXPECT_FALSE(std::filesystem::exists(dir.path("bad.psd")));
}

TEST_F(CliSaveDocument, LayerTreeFieldsThatAreWrongAreNamed) {
    const std::string d = dir.path("d");
    std::filesystem::create_directories(d);
    python("png(sys.argv[1] + '/composite.png', 'RGB', 1, 1, 8, [9, 9, 9])", {d});
    struct Case {
        const char* what;
        const char* layers;
        const char* says;
    };
    const Case cases[] = {
        {"an unknown blend key", R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "blendKey": "zzzz"}])",
         "layers[0].blendKey: is \"zzzz\", not the key of a blend mode"},
        {"an unknown blend mode",
         R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "blendMode": "glow"}])",
         "layers[0].blendMode: is \"glow\", not the name of a blend mode"},
        {"pass through on a layer",
         R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "blendMode": "pass through"}])",
         "only groups have"},
        {"an unknown kind", R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "kind": "folder"}])",
         "layers[0].kind: is \"folder\", not a layer kind"},
        {"visibility as a number", R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "visible": 1}])",
         "layers[0].visible: is not true or false"},
        {"a group never opened",
         R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "kind": "group", "name": "G"}])",
         "layers[0]: closes a group that no \"group end\" record below it opens"},
        {"a group never closed", R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "kind": "group end"}])",
         "group end\" records open groups that no \"group\" record closes"},
        {"a mask without its rectangle",
         R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0, "mask": {"left": 0}}])",
         "layers[0].mask: has no \"top\""},
        {"a mask flag as a number",
         R"([{"index": 0, "left": 0, "top": 0, "width": 0, "height": 0,
              "mask": {"left": 0, "top": 0, "width": 0, "height": 0, "disabled": 1}}])",
         "layers[0].mask.disabled: is not true or false"},
    };
    for (const Case& c : cases) {
        std::ofstream(d + "/layers.json") << R"({"width": 1, "height": 1, "layers": )" << c.layers << "}";
        RunResult r = runPxpsd({"save", "--from-layers", d, dir.path("bad.psd")});
        expectFailure(r, d + "/layers.json", "RC_BAD_FORMAT");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("bad.psd"))) << c.what;
    }
}

}  // namespace
}  // namespace pxtest

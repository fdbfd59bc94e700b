#include "args.h"

#include "failure.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace pxcli {
namespace {

// Splits the words after the sub-command into positional arguments and
// options; "--name value" and "--name=value" are both accepted.
class Words {
public:
    Words(int argc, char** argv) {
        for (int i = 2; i < argc; ++i) words_.emplace_back(argv[i]);
    }

    bool done() const { return next_ >= words_.size(); }
    std::string_view take() { return words_[next_++]; }
    std::string value(std::string_view option, std::string_view word) {
        size_t eq = word.find('=');
        if (eq != std::string_view::npos) return std::string(word.substr(eq + 1));
        if (done()) throw UsageError(std::string(option) + " needs a value");
        return std::string(take());
    }

private:
    std::vector<std::string_view> words_;
    size_t next_ = 0;
};

bool isOption(std::string_view word, std::string_view name) {
    return word == name || (word.size() > name.size() && word.substr(0, name.size()) == name &&
                            word[name.size()] == '=');
}

int32_t parseInteger(std::string_view option, const std::string& text) {
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw UsageError(std::string(option) + " wants a whole number, not '" + text + "'");
    return value;
}

void expectPositionals(const std::vector<std::string>& got, size_t want, const char* names) {
    if (got.size() < want) throw UsageError(std::string("missing ") + names);
    if (got.size() > want) throw UsageError("unexpected argument '" + got[want] + "'");
}

[[noreturn]] void unknownOption(std::string_view word) {
    throw UsageError("unknown option '" + std::string(word) + "'");
}

bool isPositional(std::string_view word) { return word.size() < 2 || word.substr(0, 2) != "--"; }

InfoOptions parseInfo(Words& words) {
    InfoOptions o;
    std::vector<std::string> positional;
    while (!words.done()) {
        std::string_view w = words.take();
        if (isOption(w, "--layer")) {
            o.layer = parseInteger("--layer", words.value("--layer", w));
        } else if (w == "--json") {
            o.json = true;
        } else if (isPositional(w)) {
            positional.emplace_back(w);
        } else {
            unknownOption(w);
        }
    }
    expectPositionals(positional, 1, "FILE");
    o.file = positional[0];
    return o;
}

LoadOptions parseLoad(Words& words) {
    LoadOptions o;
    std::vector<std::string> positional;
    while (!words.done()) {
        std::string_view w = words.take();
        if (isOption(w, "--bpp")) {
            o.bitsPerPixel = parseInteger("--bpp", words.value("--bpp", w));
        } else if (isOption(w, "--png-level")) {
            o.pngLevel = parseInteger("--png-level", words.value("--png-level", w));
            if (*o.pngLevel < 0 || *o.pngLevel > 9) throw UsageError("--png-level wants 0 to 9");
        } else if (isOption(w, "--layer")) {
            o.layer = parseInteger("--layer", words.value("--layer", w));
        } else if (w == "--progress") {
            o.progress = true;
        } else if (isPositional(w)) {
            positional.emplace_back(w);
        } else {
            unknownOption(w);
        }
    }
    expectPositionals(positional, 2, "FILE and OUT");
    o.file = positional[0];
    o.out = positional[1];
    return o;
}

bool endsWithPsd(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".psd";
}

LayersOptions parseLayers(Words& words) {
    std::vector<std::string> positional;
    while (!words.done()) {
        std::string_view w = words.take();
        if (!isPositional(w)) unknownOption(w);
        positional.emplace_back(w);
    }
    expectPositionals(positional, 2, "FILE and DIR");
    return LayersOptions{positional[0], positional[1]};
}

void checkSaveDepth(const SaveOptions& o) {
    const bool layered = !o.layers.empty() || !o.fromLayers.empty();
    if (o.bitsPerPixel && *o.bitsPerPixel != 1 && *o.bitsPerPixel != 8 && *o.bitsPerPixel != 24)
        throw UsageError("save writes 1, 8 or 24 bits per pixel");
    if (layered && o.bitsPerPixel == 1) throw UsageError("layers are written at 8 or 24 bits per pixel");
}

SaveOptions parseSave(Words& words) {
    SaveOptions o;
    std::vector<std::string> positional;
    while (!words.done()) {
        std::string_view w = words.take();
        if (isOption(w, "--bpp")) {
            o.bitsPerPixel = parseInteger("--bpp", words.value("--bpp", w));
        } else if (isOption(w, "--layer")) {
            o.layers.push_back(parseLayerOption(words.value("--layer", w)));
        } else if (isOption(w, "--from-layers")) {
            o.fromLayers = words.value("--from-layers", w);
            if (o.fromLayers.empty()) throw UsageError("--from-layers needs a directory");
        } else if (isPositional(w)) {
            positional.emplace_back(w);
        } else {
            unknownOption(w);
        }
    }
    if (!o.fromLayers.empty()) {
        if (!o.layers.empty()) throw UsageError("--from-layers and --layer do not go together");
        expectPositionals(positional, 1, "OUT.psd");
        o.out = positional[0];
    } else {
        expectPositionals(positional, 2, "IN and OUT.psd");
        o.in = positional[0];
        o.out = positional[1];
    }
    if (!endsWithPsd(o.out)) throw UsageError("the output of save must be a .psd file");
    checkSaveDepth(o);
    return o;
}

// A whole, possibly negative, number, nothing around it.
std::optional<int32_t> wholeNumber(std::string_view text) {
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

LayerOption parseLayerOption(const std::string& text) {
    LayerOption layer;
    std::string_view head = text;
    size_t colon = head.find(':');
    if (colon != std::string_view::npos) {
        layer.name = text.substr(colon + 1);
        head = head.substr(0, colon);
    }
    // "@LEFT,TOP" only when what follows the last '@' holds a comma: an image
    // path may hold an '@' of its own.
    size_t at = head.rfind('@');
    size_t comma = at == std::string_view::npos ? at : head.find(',', at);
    if (comma != std::string_view::npos) {
        std::optional<int32_t> left = wholeNumber(head.substr(at + 1, comma - at - 1));
        std::optional<int32_t> top = wholeNumber(head.substr(comma + 1));
        if (!left || !top)
            throw UsageError("--layer '" + text + "': the position after '@' must be LEFT,TOP (whole numbers)");
        layer.left = *left;
        layer.top = *top;
        head = head.substr(0, at);
    }
    if (head.empty()) throw UsageError("--layer '" + text + "' names no image");
    layer.image = std::string(head);
    return layer;
}

CommandLine parseCommandLine(int argc, char** argv) {
    if (argc < 2) throw UsageError("no command given");
    std::string_view command = argv[1];
    CommandLine line;
    Words words(argc, argv);
    if (command == "--help" || command == "-h" || command == "help") {
        line.kind = CommandLine::Kind::Help;
    } else if (command == "--version") {
        line.kind = CommandLine::Kind::Version;
    } else if (command == "info") {
        line.kind = CommandLine::Kind::Info;
        line.info = parseInfo(words);
    } else if (command == "load") {
        line.kind = CommandLine::Kind::Load;
        line.load = parseLoad(words);
    } else if (command == "layers") {
        line.kind = CommandLine::Kind::Layers;
        line.layers = parseLayers(words);
    } else if (command == "save") {
        line.kind = CommandLine::Kind::Save;
        line.save = parseSave(words);
    } else {
        throw UsageError("unknown command '" + std::string(command) + "'");
    }
    if ((line.kind == CommandLine::Kind::Help || line.kind == CommandLine::Kind::Version) &&
        !words.done())
        throw UsageError("unexpected argument after " + std::string(command));
    return line;
}

const char* usageText() {
    return "usage: pxpsd info FILE [--layer N] [--json] | load FILE OUT [--layer N] [--bpp B] [--png-level N] "
           "[--progress] | layers FILE DIR | save IN OUT.psd [--bpp 1|8|24] [--layer IMG[@LEFT,TOP][:NAME]]... | "
           "save --from-layers DIR OUT.psd [--bpp 8|24] | --help | --version";
}

const char* helpText() {
    return R"HELP(pxpsd: reads and writes PSD files through the PSD filter module

usage:
  pxpsd info FILE [--layer N] [--json]
  pxpsd load FILE OUT [--layer N] [--bpp B] [--png-level N] [--progress]
  pxpsd layers FILE DIR
  pxpsd save IN OUT.psd [--bpp 1|8|24] [--layer IMG[@LEFT,TOP][:NAME]]...
  pxpsd save --from-layers DIR OUT.psd [--bpp 8|24]
  pxpsd --help | --version
  Any command takes --threads N: the threads granted to decoding and
  compression (default: every core the process may use).

info   Describes FILE as the module reports it: format, width, height,
       bitsPerPixel, sizeInBytes, compressionName, pageCount, pixelOrder,
       infoFlags, xResolution, yResolution and layerCount, then one line per
       layer (size and position). --layer N reports layer N's size and adds
       its left and top. --json prints one JSON object with those keys plus
       "result"; a field the module left untouched is null ("-" in text).
       A layer index outside the file's layers is a failure (RC_LAYER_INDEX).

load   Decodes the composite image of FILE and writes OUT, row by row as the
       module delivers them; the whole image is never held in memory.
       OUT by its extension:
         .png   bitmap mode: 1-bit palette image (white, black)
                indexed: palette image from the file's palette
                grey and duotone: 8 or 16 bits; with extra channels, grey plus
                  the first extra channel as alpha
                RGB: 8 or 16 bits a sample; with extra channels at 8 bits,
                  RGBA (the first extra channel is alpha)
                CMYK and Lab: 8-bit RGB as the module converts it
         .pam   the same forms, in binary netpbm (BLACKANDWHITE for bitmap
                mode, GRAYSCALE_ALPHA, RGB_ALPHA); indexed is expanded to RGB
         .ppm   RGB; grey, bitmap and indexed are expanded, alpha is dropped
         .pgm   grey; bitmap mode becomes 0/255, alpha is dropped; colour
                images are refused
         .raw   each row's first ceil(width x bitsPerPixel / 8) bytes exactly
                as delivered, rows top to bottom, no header
         null:  decodes and discards (for timing)
       For .raw and null: the module is asked for the bitsPerPixel info
       reports, or for --bpp B; --bpp is refused for the other outputs.
       Forms asked of the module so that every sample arrives in place:
         grey with extra channels is asked at 32 bits per pixel and the grey
         and first extra sample are taken from each 4-byte pixel (at 16 bits
         per pixel raw and run-length data would arrive in different
         layouts); 16-bit grey with more than one extra channel is asked at
         16 bits (grey only); indexed with extra channels at 8 (index only);
         RGB with more than three channels at 8 bits is asked at 32; 16-bit
         RGB with extra channels is refused (RC_UNSUPPORTED_IMAGE), since no
         form the module writes holds it; CMYK and Lab always at 24.
       16-bit samples are written big-endian, as stored in the file.
       PNG files are written for speed by default, on every granted
       thread: 8-bit samples with a filter per row chosen on a sample of it
       and run-length deflate, 16-bit with SUB and run-length,
       1-bit with no filter and run-length, palette images with no filter at
       zlib level 4. --png-level N (0-9) uses zlib level N with a choice of
       filter per row instead: slower, and smaller for drawings
       with repeated patterns; 0 stores the rows uncompressed.
       --progress draws a progress bar on stderr. A failed load removes OUT.
       --layer N loads layer N instead (0 = the first record, the bottom
       layer), at its own size: 8-bit grey for a grey file, else RGB; in a
       .png the layer's transparency channel, when it has one, is the alpha
       channel (grey+alpha or RGBA); the other outputs take the colour
       alone (.raw and null: as delivered, --bpp B as above). A layer
       without pixels is reported in one line and nothing is written.

layers Exports FILE into DIR (created when missing): composite.png as load
       writes it, layer-N.png for every layer with pixels (N = record index,
       0 = bottom; colour plus transparency as alpha, as load --layer), and
       layers.json: {"width", "height", "xResolution", "yResolution",
       "layers": [...]}, one object per layer in file order with "index",
       "name" (UTF-8), "left", "top", "width", "height", "opacity",
       "clipping", "blendKey" (4 characters, one per byte, U+0000-U+00FF),
       "hasTransparency". The module reports no fields of an empty layer:
       its name, opacity, clipping and blendKey are null. A layer that
       cannot be loaded gets "result": "RC_NAME" and a line on stderr; the
       export goes on and exits 1 at the end. Only these file names are
       written in DIR, never one made from a layer name.

save   Reads IN (PNG: palette, grey, grey+alpha, RGB, RGBA, 16-bit reduced
       to 8, bi-level; or binary PGM, PPM, PAM, PBM) and writes OUT.psd:
       bi-level images (1-bit grey, or a black-and-white palette) at 1 bit,
       grey and palette images at 8, colour at 24, unless --bpp asks for
       another depth (the kernel converts). Resolution from the PNG's pHYs
       chunk, else 72 dpi. Alpha is dropped with a warning. An existing OUT
       is replaced; a failed save removes it.
       --layer IMG[@LEFT,TOP][:NAME] (repeatable) adds a layer, in the order
       given, the first at the bottom: image IMG (read as IN is) placed with
       its top-left corner at LEFT,TOP (may be negative; default 0,0), its
       alpha channel as the layer's transparency (opaque without one). The
       image ends at the first ':'; everything after it is NAME, ':' and '@'
       included; an '@' whose text holds no ',' is part of the image name.
       Without NAME the module names the layer. Layers are written at 24
       bits, or as grey with --bpp 8; the composite is converted to match.
       --from-layers DIR writes DIR/composite.png with the layers of
       DIR/layers.json (from `pxpsd layers`): canvas size, resolution,
       names, positions, opacity, clipping, blend keys and DIR/layer-N.png.
       Layers of no pixels are written as such; layers marked with "result"
       are left out with a warning. "hasTransparency" is not read: a layer
       PNG with alpha gives the transparency, and every layer written gets
       one (opaque without alpha). Grey composite: grey layers, else 24
       bits, unless --bpp says.

Exit status: 0 success; 1 failure, with one line on stderr
"pxpsd: FILE: what went wrong (RC_NAME)"; 2 usage error.
The module is libpxpsd next to libpxkernel, or in $PXPSD_MODULE_DIR.
)HELP";
}

}  // namespace pxcli

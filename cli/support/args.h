// The command line: a sub-command, its file arguments and its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pxcli {

struct InfoOptions {
    std::vector<std::string> files;  // "-": standard input
    std::optional<int32_t> layer;
    bool json = false;
};

struct LoadOptions {
    std::string file;      // "-": standard input
    std::string out;       // "-": standard output (with format)
    std::string shownOut;  // OUT as messages name it when not OUT itself (an export's file)
    std::optional<int32_t> bitsPerPixel;
    std::optional<int32_t> pngLevel;  // .png only: zlib level 0-9
    std::optional<int32_t> layer;     // a layer index instead of the composite
    std::optional<int32_t> depth;     // 8: 16-bit samples reduced to 8
    std::optional<int32_t> quality;   // .jpg only: 1-100
    std::string format;               // png, pam, ppm, pgm, jpg, tif, raw; empty: by OUT's name
    bool progress = false;
    bool render = false;  // render from the layers whatever the file says
    bool stored = false;  // the stored merged image even when it is a placeholder
    bool noIcc = false;   // CMYK by the classic formula, not the embedded profile
    bool toSrgb = false;  // RGB and grey converted to sRGB through their profile
};

struct LayersOptions {
    std::string file;
    std::string dir;
    std::string format = "png";  // of composite and layer images: png, jpg or tif
    std::optional<int32_t> quality;
    std::optional<int32_t> depth;  // 8: a 16-bit composite reduced to 8
    bool progress = false;
    bool noIcc = false;
    bool toSrgb = false;
};

// One --layer IMG[@LEFT,TOP][:NAME] of save.
struct LayerOption {
    std::string image;
    int32_t left = 0, top = 0;
    std::string name;  // UTF-8; empty: the module's default name
};

struct SaveOptions {
    std::string in;  // empty with fromLayers
    std::string out;
    std::optional<int32_t> bitsPerPixel;
    std::vector<LayerOption> layers;
    std::string fromLayers;  // a directory written by `pxpsd layers`
    bool progress = false;
    // Document save options.
    std::optional<int32_t> depth;  // 8: 16-bit input reduced to 8
    bool psb = false;              // version 2 at any size (also for an OUT named .psb)
    bool noBackground = false;     // --layer: IN gives the canvas, not a bottom layer
};

struct CommandLine {
    enum class Kind { Help, Version, Info, Load, Layers, Save } kind = Kind::Help;
    InfoOptions info;
    LoadOptions load;
    LayersOptions layers;
    SaveOptions save;
    std::string helpFor;  // Help: the command whose section is asked for; empty: all
};

// Throws UsageError on anything it cannot make sense of.
CommandLine parseCommandLine(int argc, char** argv);

// IMG[@LEFT,TOP][:NAME]: the image name ends at the first ':' after the
// position (or after the image when there is none); the name may hold any
// character. Throws UsageError.
LayerOption parseLayerOption(const std::string& text);

// Where a usage error's reader finds more: the command's --help, else the
// whole help.
std::string usageHint(int argc, char** argv);
// `pxpsd COMMAND --help`: that command's usage lines and section of the help.
std::string commandHelp(const std::string& command);
const char* helpText();

}  // namespace pxcli

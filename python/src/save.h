// Writing a document through pxSaveDocument from rows the host already
// holds (numpy arrays on the Python side): every row is a slice of one
// block, so the module pulls rows without calling back into Python.
#pragma once

#include <px/extension.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pxpy {

// Rows of one image held by the caller, rowBytes apart.
struct HeldRows {
    const uint8_t* data = nullptr;
    uint64_t rowBytes = 0;
    uint32_t rows = 0;
};

struct SaveMask {
    int32_t left = 0, top = 0;
    uint32_t width = 0, height = 0;
    uint8_t defaultColor = 0;
    uint8_t flags = 0;
    HeldRows pixels;
};

struct SaveLayerJob {
    std::string name;
    int32_t kind = PX_LAYER_PIXEL;
    int32_t left = 0, top = 0;
    uint32_t width = 0, height = 0;
    bool hasAlpha = false;
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = 0;
    std::array<char, 4> blendKey{'n', 'o', 'r', 'm'};
    std::optional<uint8_t> fillOpacity;
    std::optional<SaveMask> mask;
    HeldRows pixels;
};

struct SaveJob {
    std::string path;
    std::string label;  // the user's name for the file, for messages
    int32_t version = 0;
    int32_t colorMode = 3;
    int32_t depth = 8;
    uint32_t width = 0, height = 0;
    bool hasAlpha = false;
    int32_t compression = PX_SAVE_COMPRESSION_AUTO;
    int32_t xResolution = 0, yResolution = 0;
    HeldRows composite;
    std::vector<SaveLayerJob> layers;
    std::optional<std::string> profile;
    bool srgb = false;
    int32_t threads = 0;
};

// Checks that every block holds the rows the request says, then saves;
// throws HostError.
void saveDocument(const SaveJob& job);

}  // namespace pxpy

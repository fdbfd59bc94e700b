// A host of pxSaveDocument for the tests: a document described by a few
// fields, whose samples come from a formula of (seed, x, y, channel), so
// that any size can be saved without holding the image and a checker (in
// C++ or in tests/scripts/check_saved_documents.py) can compute what each
// pixel must be.
#pragma once

#include <px/extension.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_files.h"

namespace doctest {

using pxtest::Bytes;

struct DocLayer {
    std::string name{};
    int32_t left = 0, top = 0;
    uint32_t width = 0, height = 0;
    bool alpha = false;
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = 0;
    std::string blend{};  // "" = the module's default
    int32_t kind = PX_LAYER_PIXEL;
    uint32_t seed = 1;
    // A user mask of one channel from the same formula.
    bool mask = false;
    int32_t maskLeft = 0, maskTop = 0;
    uint32_t maskWidth = 0, maskHeight = 0;
    uint8_t maskDefault = 0;
    uint8_t maskFlags = 0;
    uint32_t maskSeed = 11;
};

struct DocShape {
    int32_t version = 0;
    int32_t colorMode = 3;
    int32_t depth = 8;
    uint32_t width = 1, height = 1;
    bool alpha = false;
    int32_t compression = PX_SAVE_COMPRESSION_AUTO;
    int32_t xResolution = 0, yResolution = 0;
    uint32_t seed = 7;
    std::vector<DocLayer> layers{};  // first = bottom
    Bytes profile{};
    bool srgb = false;
    // Layer records sent at this size, packed, as a host built against an
    // older header sends them; 0: sizeof(PxSaveLayer).
    uint32_t layerRecordSize = 0;

    int32_t colors() const { return colorMode == 3 ? 3 : 1; }
};

// Sample c (colours, then alpha) of pixel (x, y): flat patches and busy
// stretches, so that rows mix every kind of run-length packet.
inline uint32_t sampleAt(uint32_t seed, uint64_t x, uint64_t y, int32_t c, int32_t depth) {
    const bool flat = ((x >> 4) + (y >> 3)) % 3 == 0;
    const uint64_t v = flat ? uint64_t{seed} * 29 + static_cast<uint64_t>(c) * 40
                            : (x * 3 + y * 5 + static_cast<uint64_t>(c) * 71 + uint64_t{seed} * 13) ^ ((x * y) >> 3);
    return depth == 8 ? static_cast<uint32_t>(v & 0xFF) : static_cast<uint32_t>((v * 257 + x) & 0xFFFF);
}

// What the host saw.
struct SaveRun {
    int32_t rc = 0;
    int64_t rowCalls = 0;
    bool rowOutOfRange = false;
};

// Saves the document through the module's extension entry point. A
// failing row callback can be asked for (the n-th call returns `failWith`).
SaveRun saveShaped(const DocShape& shape, const std::string& path, int64_t failAtCall = 0, int32_t failWith = 0);

// The request saveShaped would send, for tests that change one field; the
// callbacks read `context` as the given shape.
struct RequestParts {
    PxSaveRequest request{};
    std::vector<PxSaveLayer> layers;
};
void buildRequest(const DocShape& shape, const std::string& path, void* context, RequestParts& parts);

// The description the checker reads beside the file.
std::string manifestOf(const DocShape& shape, const std::string& path);

}  // namespace doctest

// Colour through the document's embedded ICC profile: rows of the stored
// colour samples converted to sRGB.
#pragma once

#include <cstdint>

#include "psd/source.h"

namespace pxpsd {

class SrgbTransform {
public:
    // How the colour engine evaluates the profile. kOptimised precalculates
    // the whole conversion once per transform (the measured choice for
    // loads); kExact evaluates every stage of the profile for every pixel,
    // the yardstick the optimised path is measured against.
    enum class Precision { kOptimised, kExact };

    SrgbTransform() = default;
    ~SrgbTransform();
    SrgbTransform(const SrgbTransform&) = delete;
    SrgbTransform& operator=(const SrgbTransform&) = delete;

    // Builds the transform for the document's colour mode and embedded
    // profile. Input rows hold the colour channels interleaved as the file
    // stores them (CMYK as ink values as stored, Lab as stored), `inBits`
    // (8 or 16, 16 in native order) a sample; output rows hold sRGB at
    // `outBits` (8 or 16), three samples a pixel whatever the mode (a grey
    // document gives equal red, green and blue). RC_SUCCESS with active()
    // false when the document has no profile or one that cannot be used
    // (reason() says why); other results are failures of the call itself
    // (RC_BAD_PARAMETER for other bits, memory, reading).
    int32_t create(const DocumentSource& document, int32_t inBits, int32_t outBits,
                   Precision precision = Precision::kOptimised);
    bool active() const { return state_ != nullptr; }
    const char* reason() const { return reason_; }
    // Samples a pixel of the input: 1 grey, 3 RGB, 4 CMYK; 0 when inactive.
    int32_t inputChannels() const { return inputChannels_; }

    // Converts `pixels` pixels of colour samples (no alpha). Safe to call
    // from several threads at once on one transform.
    int32_t convert(const void* in, void* out, uint32_t pixels) const;

private:
    void reset();

    void* state_ = nullptr;    // the engine's transform
    void* context_ = nullptr;  // the engine context it lives in
    int32_t inputChannels_ = 0;
    const char* reason_ = "";
};

}  // namespace pxpsd

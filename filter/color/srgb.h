// Colour through the document's embedded ICC profile: rows of the stored
// colour samples converted to sRGB.
#pragma once

#include <cstdint>

struct PxDocument;

namespace pxpsd {

class SrgbTransform {
public:
    SrgbTransform() = default;
    ~SrgbTransform();
    SrgbTransform(const SrgbTransform&) = delete;
    SrgbTransform& operator=(const SrgbTransform&) = delete;

    // Builds the transform for the document's colour mode and embedded
    // profile. Input rows hold the colour channels interleaved as the file
    // stores them (CMYK as ink values as stored, Lab as stored), `inBits`
    // (8 or 16, 16 in native order) a sample; output rows hold sRGB at
    // `outBits` (8 or 16). RC_SUCCESS with active() false when the document
    // has no profile or one that cannot be used (reason() says why); other
    // results are failures of the call itself (memory, reading).
    int32_t create(PxDocument& document, int32_t inBits, int32_t outBits);
    bool active() const { return state_ != nullptr; }
    const char* reason() const { return reason_; }

    // Converts `pixels` pixels of colour samples (no alpha).
    int32_t convert(const void* in, void* out, uint32_t pixels) const;

private:
    void* state_ = nullptr;
    const char* reason_ = "";
};

}  // namespace pxpsd

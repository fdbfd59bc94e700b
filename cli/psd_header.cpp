#include "psd_header.h"

#include "failure.h"

#include <px/results.h>

#include <fstream>

namespace pxcli {
namespace {

PixelForm form(Layout layout, int sampleBits, int32_t bpp, int stride, int kept) {
    PixelForm f;
    f.layout = layout;
    f.sampleBits = sampleBits;
    f.targetBpp = bpp;
    f.deliveredStride = stride;
    f.keptBytes = kept;
    return f;
}

[[noreturn]] void unsupported(const std::string& path, const std::string& why) {
    throw Failure(path, why, RC_UNSUPPORTED_IMAGE);
}

PixelForm greyForm(const std::string& path, const PsdHeader& h) {
    if (h.depth == 8) {
        // At 32 bits per pixel every plane lands at its own byte of a 4-byte
        // pixel for raw and run-length data alike.
        if (h.channels >= 2) return form(Layout::GreyAlpha, 8, 32, 4, 2);
        return form(Layout::Grey, 8, 8, 1, 1);
    }
    if (h.depth == 16) {
        if (h.channels == 2) return form(Layout::GreyAlpha, 16, 32, 4, 4);
        return form(Layout::Grey, 16, 16, 2, 2);
    }
    unsupported(path, "grey images of depth " + std::to_string(h.depth) + " are not loaded");
}

PixelForm rgbForm(const std::string& path, const PsdHeader& h) {
    if (h.channels < 3) unsupported(path, "an RGB image needs three channels");
    if (h.depth == 8) {
        if (h.channels >= 4) return form(Layout::Rgba, 8, 32, 4, 4);
        return form(Layout::Rgb, 8, 24, 3, 3);
    }
    if (h.depth == 16) {
        if (h.channels == 3) return form(Layout::Rgb, 16, 48, 6, 6);
        unsupported(path, "16-bit RGB with extra channels has no form the module delivers intact");
    }
    unsupported(path, "RGB images of depth " + std::to_string(h.depth) + " are not loaded");
}

}  // namespace

PsdHeader readPsdHeader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t b[pxpsd::kHeaderAndLengthSize] = {};
    if (!in.read(reinterpret_cast<char*>(b), sizeof b))
        throw Failure(path, "file shorter than a PSD header", RC_READ_FAILED);
    PsdHeader h = pxpsd::parseFileHeader(b);
    return h;
}

int PixelForm::channels() const {
    switch (layout) {
        case Layout::Indexed:
        case Layout::Grey: return 1;
        case Layout::GreyAlpha: return 2;
        case Layout::Rgb: return 3;
        case Layout::Rgba: return 4;
    }
    return 1;
}

uint64_t PixelForm::rowBytes(uint32_t width) const {
    return (uint64_t(width) * uint64_t(channels()) * uint64_t(sampleBits) + 7) / 8;
}

PixelForm chooseImageForm(const std::string& path, const PsdHeader& h) {
    switch (h.mode) {
        case pxpsd::kModeBitmap:
            if (h.depth != 1) unsupported(path, "a bitmap-mode image must have depth 1");
            return form(Layout::Indexed, 1, 1, 0, 0);
        case pxpsd::kModeGrayscale:
        case pxpsd::kModeDuotone: return greyForm(path, h);
        case pxpsd::kModeIndexed:
            if (h.depth != 8) unsupported(path, "an indexed image must have depth 8");
            return form(Layout::Indexed, 8, 8, 1, 1);
        case pxpsd::kModeRgb: return rgbForm(path, h);
        case pxpsd::kModeCmyk:
        case pxpsd::kModeLab:
            if (h.depth != 8 && h.depth != 16)
                unsupported(path, "depth " + std::to_string(h.depth) + " is not loaded");
            if (h.mode == pxpsd::kModeLab && h.channels < 3) unsupported(path, "a Lab image needs three channels");
            return form(Layout::Rgb, 8, 24, 3, 3);
        default: break;
    }
    unsupported(path, "colour mode " + std::to_string(h.mode) + " is not loaded");
}

}  // namespace pxcli

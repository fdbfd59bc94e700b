#include "psd_header.h"

#include "failure.h"

#include <px/results.h>

#include <fstream>

namespace pxcli {
namespace {

constexpr size_t kHeaderBytes = 26;

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
int16_t be16(const unsigned char* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }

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
    unsigned char b[kHeaderBytes] = {};
    if (!in.read(reinterpret_cast<char*>(b), kHeaderBytes))
        throw Failure(path, "file shorter than a PSD header", RC_READ_FAILED);
    PsdHeader h;
    h.channels = be16(b + 12);
    h.rows = be32(b + 14);
    h.columns = be32(b + 18);
    h.depth = be16(b + 22);
    h.mode = be16(b + 24);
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
        case kModeBitmap:
            if (h.depth != 1) unsupported(path, "a bitmap-mode image must have depth 1");
            return form(Layout::Indexed, 1, 1, 0, 0);
        case kModeGrey:
        case kModeDuotone: return greyForm(path, h);
        case kModeIndexed:
            if (h.depth != 8) unsupported(path, "an indexed image must have depth 8");
            return form(Layout::Indexed, 8, 8, 1, 1);
        case kModeRgb: return rgbForm(path, h);
        case kModeCmyk:
        case kModeLab:
            if (h.depth != 8 && h.depth != 16)
                unsupported(path, "depth " + std::to_string(h.depth) + " is not loaded");
            if (h.mode == kModeLab && h.channels < 3) unsupported(path, "a Lab image needs three channels");
            return form(Layout::Rgb, 8, 24, 3, 3);
        default: break;
    }
    unsupported(path, "colour mode " + std::to_string(h.mode) + " is not loaded");
}

}  // namespace pxcli

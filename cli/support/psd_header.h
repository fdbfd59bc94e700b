// The few header fields the command needs to name the form of the decoded
// pixels; the module itself is the judge of everything else in the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psd/layout.h"

namespace pxcli {

// The header as the module's own description of the format reads it.
using PsdHeader = pxpsd::FileHeader;

// Reads the 26-byte header and the colour-mode data length; throws Failure (RC_READ_FAILED) when the file is
// shorter.
PsdHeader readPsdHeader(const std::string& path);

// How the samples of one decoded row are laid out, as the sinks receive it.
// Cmyk and CmykAlpha: the stored samples (255 = no ink), only from the
// module's pixel delivery, only for TIFF.
enum class Layout { Indexed, Grey, GreyAlpha, Rgb, Rgba, Cmyk, CmykAlpha };

struct PixelForm {
    Layout layout = Layout::Rgb;
    int sampleBits = 8;        // 1 (bitmap mode indices), 8 or 16
    int32_t targetBpp = 24;    // what the module is asked for
    int deliveredStride = 3;   // bytes a pixel takes in a delivered row (0: packed bits)
    int keptBytes = 3;         // bytes of each delivered pixel that are kept

    int channels() const;
    // Bytes of one row in this form.
    uint64_t rowBytes(uint32_t width) const;
    bool hasAlpha() const {
        return layout == Layout::GreyAlpha || layout == Layout::Rgba || layout == Layout::CmykAlpha;
    }
};

// The form the command asks for when it writes an image file; throws
// Failure (RC_UNSUPPORTED_IMAGE) for files no form can carry faithfully.
// mergedAlpha: the first extra channel is the merged transparency (the
// stored layer count is negative); otherwise extra channels are saved
// selections or spot colours and are left out.
PixelForm chooseImageForm(const std::string& path, const PsdHeader& header, bool mergedAlpha);

// Why the module refused a file, in words the header allows (a PSB
// document, 32-bit samples, a colour mode it does not read), else the
// result code's text.
std::string refusalText(const std::string& path, int32_t code);

// "8-bit RGB", "16-bit grey", ...
std::string modeName(int mode);

// The bits per pixel a .raw load may ask for: forms whose every byte holds a
// sample of the file (the first is the form chooseImageForm would use).
std::vector<int32_t> rawDepths(const PsdHeader& header);

}  // namespace pxcli

// The form of the decoded pixels as the sinks receive them, and the form
// the command asks of the classic load for each kind of document.
#pragma once

#include "support/document_form.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pxcli {

// How the samples of one decoded row are laid out, as the sinks receive it.
// Cmyk and CmykAlpha: the stored samples (255 = no ink), only from the
// module's pixel delivery, only for TIFF.
enum class Layout { Indexed, Grey, GreyAlpha, Rgb, Rgba, Cmyk, CmykAlpha };

struct PixelForm {
    Layout layout = Layout::Rgb;
    int sampleBits = 8;       // 1 (bitmap mode indices), 8 or 16
    int32_t targetBpp = 24;   // what the module is asked for
    int deliveredStride = 3;  // bytes a pixel takes in a delivered row (0: packed bits)
    int keptBytes = 3;        // bytes of each delivered pixel that are kept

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
PixelForm chooseImageForm(const std::string& path, const DocumentForm& document, bool mergedAlpha);

// The bits per pixel a .raw load may ask for: forms whose every byte holds a
// sample of the file (the first is the form chooseImageForm would use).
std::vector<int32_t> rawDepths(const DocumentForm& document);

}  // namespace pxcli

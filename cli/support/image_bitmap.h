// An input image (PNG or netpbm) read whole into kernel bitmap storage, the
// form the module's save takes its composite and its layers from.
#pragma once

#include "outputs/image_source.h"
#include "support/host.h"

#include <cstdint>
#include <string>

namespace pxcli {

// The depth the image is stored at: 1 for bi-level, 8 for grey and palette
// images, 24 for colour.
int32_t depthOf(SourceKind kind);

// Throws Failure (RC_UNSUPPORTED_IMAGE) for sides the kernel cannot hold.
void checkImageSize(const ImageSource& source, const std::string& path);

// bitmap: a record of the source's size at depthOf(kind); it gets storage,
// the palette and every row. With alpha (an 8-bit record of the same size)
// and an image with transparency, alpha gets the alpha samples.
void fillBitmap(ImageSource& source, KernelBitmap& bitmap, const std::string& path, KernelBitmap* alpha = nullptr);

// The record's palette alone, for a bitmap whose rows come from elsewhere.
void describeBitmap(const ImageSource& source, KernelBitmap& bitmap, const std::string& path);

}  // namespace pxcli

// An image read for `pxpsd save`, reduced to one of the forms a PSD is
// written from, delivered row by row.
#pragma once

#include <px/records.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pxcli {

enum class SourceKind {
    Bilevel,  // one byte per pixel, a palette index 0 or 1
    Grey,     // one byte per pixel
    Indexed,  // one byte per pixel, a palette index
    Rgb,      // red, green, blue bytes
};

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // One row of width pixels in the form above, top row first.
    virtual void readRow(uint8_t* row) = 0;

    uint32_t width = 0;
    uint32_t height = 0;
    SourceKind kind = SourceKind::Rgb;
    std::vector<PaletteEntry> palette;  // Bilevel and Indexed
    int32_t xDpi = 72, yDpi = 72;
    bool alphaDropped = false;

    size_t rowBytes() const { return kind == SourceKind::Rgb ? size_t(width) * 3 : size_t(width); }
};

// Picks the reader by the file's first bytes (PNG, or binary netpbm).
std::unique_ptr<ImageSource> openImageSource(const std::string& path);

}  // namespace pxcli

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
    // One row of width pixels in the form above, top row first; with
    // hasAlpha and alpha not null, the row's alpha samples (width of them)
    // too. Deep sources give native uint16_t samples in place of bytes.
    virtual void readRow(uint8_t* row, uint8_t* alpha) = 0;
    void readRow(uint8_t* row) { readRow(row, nullptr); }
    // Where the file holds its rows exactly as readRow gives them, top row
    // first and with nothing between them; -1 when it does not.
    virtual int64_t storedRowsOffset() const { return -1; }

    uint32_t width = 0;
    uint32_t height = 0;
    SourceKind kind = SourceKind::Rgb;
    std::vector<PaletteEntry> palette;  // Bilevel and Indexed
    int32_t xDpi = 72, yDpi = 72;
    bool alphaDropped = false;
    bool hasAlpha = false;            // only when opened with keepAlpha
    bool deep = false;                // 16-bit grey or RGB samples; only when opened with keepDepth
    std::vector<uint8_t> iccProfile;  // the PNG's iCCP profile, as stored
    bool srgb = false;                // the PNG's sRGB chunk

    size_t sampleBytes() const { return deep ? 2 : 1; }
    size_t rowBytes() const { return (kind == SourceKind::Rgb ? size_t(width) * 3 : size_t(width)) * sampleBytes(); }
    size_t alphaBytes() const { return size_t(width) * sampleBytes(); }
};

// Picks the reader by the file's first bytes (PNG, or binary netpbm). With
// keepAlpha an image with transparency (an alpha channel, or a PNG tRNS
// colour) comes as grey or RGB plus alpha, palettes expanded; without it the
// alpha is dropped and alphaDropped says so. With keepDepth 16-bit grey and
// colour images stay deep; without it every sample is reduced to 8 bits.
std::unique_ptr<ImageSource> openImageSource(const std::string& path, bool keepAlpha = false, bool keepDepth = false);

}  // namespace pxcli

// Where decoded rows go: an image file written as the rows arrive, raw bytes,
// or nowhere. A sink never holds more than one row.
#pragma once

#include "outputs/pixel_form.h"

#include <px/records.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pxcli {

enum class OutputKind { Null, Raw, Png, Pam, Ppm, Pgm, Jpeg, Tiff, Pfm, Exr };

// By --format when given (png, pam, ppm, pgm, jpg, tif, raw), else by the
// name's extension; throws UsageError for a name it cannot place.
OutputKind outputKind(const std::string& out, const std::string& format = "");
// The extension that goes with a kind ("png", "jpg", ...).
const char* extensionOf(OutputKind kind);

// OUT as messages name it: "-" is "standard output".
inline std::string outputName(const std::string& out) { return out == "-" ? "standard output" : out; }

struct ImageShape {
    std::string source;  // the PSD file, named when the module's output is at fault
    std::string target;  // OUT as the user gave it, for warnings; empty: the name written
    uint32_t width = 0;
    uint32_t height = 0;
    PixelForm form;
    int32_t xDpi = 0, yDpi = 0;    // 0: not known
    int pngLevel = -1;             // .png: zlib level 0-9, -1 the fast default
    int quality = 90;              // .jpg: 1-100
    std::vector<uint8_t> profile;  // ICC profile the output carries; empty: none
};

class RowSink {
public:
    virtual ~RowSink() = default;
    // Before the first row, with the palette the module gave the target.
    virtual void begin(const std::vector<PaletteEntry>& palette) = 0;
    // One row: the form's rowBytes (raw: as delivered).
    virtual void row(const uint8_t* bytes) = 0;
    virtual void finish() = 0;
};

// Opens OUT (nothing for null:). rawRowBytes is used by .raw only.
std::unique_ptr<RowSink> makeSink(OutputKind kind, const std::string& out, const ImageShape& shape,
                                  uint64_t rawRowBytes);

std::unique_ptr<RowSink> makePngSink(const std::string& out, const ImageShape& shape);
std::unique_ptr<RowSink> makeNetpbmSink(OutputKind kind, const std::string& out, const ImageShape& shape);
std::unique_ptr<RowSink> makeJpegSink(const std::string& out, const ImageShape& shape);
std::unique_ptr<RowSink> makeTiffSink(const std::string& out, const ImageShape& shape);
// Float outputs: rows of native 32-bit floats (grey or RGB, .exr with alpha).
std::unique_ptr<RowSink> makePfmSink(const std::string& out, const ImageShape& shape);
std::unique_ptr<RowSink> makeExrSink(const std::string& out, const ImageShape& shape);
std::unique_ptr<RowSink> makeRawSink(const std::string& out, uint64_t rowBytes);
std::unique_ptr<RowSink> makeNullSink();

}  // namespace pxcli

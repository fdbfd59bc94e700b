// .png: every form the load produces has a PNG colour type of its own, so
// rows go to libpng unchanged (16-bit samples arrive big-endian, as PNG
// stores them).
#include "outputs/png_io.h"
#include "outputs/sink.h"
#include "support/failure.h"

#include <px/results.h>

namespace pxcli {
namespace {

int colorTypeOf(Layout layout) {
    switch (layout) {
        case Layout::Indexed: return PNG_COLOR_TYPE_PALETTE;
        case Layout::Grey: return PNG_COLOR_TYPE_GRAY;
        case Layout::GreyAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
        case Layout::Rgb: return PNG_COLOR_TYPE_RGB;
        case Layout::Rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
        case Layout::Cmyk:
        case Layout::CmykAlpha: break;  // TIFF only
    }
    return PNG_COLOR_TYPE_RGB;
}

class PngSink : public RowSink {
public:
    PngSink(const std::string& out, const ImageShape& shape) : shape_(shape), writer_(out) {
        if (shape.width == 0 || shape.height == 0)
            throw Failure(shape.source, "an image without pixels cannot be written as PNG", RC_UNSUPPORTED_IMAGE);
    }

    void begin(const std::vector<PaletteEntry>& palette) override {
        PngFormat f;
        f.width = shape_.width;
        f.height = shape_.height;
        f.bitDepth = shape_.form.sampleBits;
        f.colorType = colorTypeOf(shape_.form.layout);
        f.xDpi = shape_.xDpi;
        f.yDpi = shape_.yDpi;
        f.level = shape_.pngLevel;
        f.profile = shape_.profile;
        if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
            size_t limit = size_t(1) << f.bitDepth;
            if (palette.empty()) throw Failure(shape_.source, "the module gave the image no palette", RC_FAILURE);
            for (size_t i = 0; i < palette.size() && i < limit; ++i)
                f.palette.push_back(png_color{palette[i].red, palette[i].green, palette[i].blue});
        }
        writer_.begin(f);
    }
    void row(const uint8_t* bytes) override { writer_.writeRow(bytes); }
    void finish() override { writer_.finish(); }

private:
    ImageShape shape_;
    PngWriter writer_;
};

}  // namespace

std::unique_ptr<RowSink> makePngSink(const std::string& out, const ImageShape& shape) {
    return std::make_unique<PngSink>(out, shape);
}

}  // namespace pxcli

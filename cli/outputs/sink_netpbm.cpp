// .pam, .ppm and .pgm. PAM keeps every form (indexed colour expanded through
// the palette); PPM and PGM take what their one form can hold.
#include "outputs/netpbm_io.h"
#include "outputs/sink.h"
#include "support/failure.h"

#include <px/results.h>

#include <array>

namespace pxcli {
namespace {

enum class Emit { Same, BlackAndWhite, Rgb, Grey };

uint8_t luminance(const PaletteEntry& e) {
    return static_cast<uint8_t>((299u * e.red + 587u * e.green + 114u * e.blue + 500u) / 1000u);
}

class NetpbmSink : public RowSink {
public:
    NetpbmSink(OutputKind kind, const std::string& out, const ImageShape& shape) : shape_(shape), writer_(out) {
        const PixelForm& f = shape.form;
        sampleBytes_ = f.sampleBits == 16 ? 2 : 1;
        format_.width = shape.width;
        format_.height = shape.height;
        format_.maxval = f.sampleBits == 16 ? 65535 : 255;
        if (kind == OutputKind::Pam) choosePam(f);
        else if (kind == OutputKind::Ppm) choosePpm(f, out);
        else choosePgm(f, out);
        line_.resize(size_t(shape.width) * size_t(format_.depth) * sampleBytes_);
    }

    void begin(const std::vector<PaletteEntry>& palette) override {
        palette_ = palette;
        if (shape_.form.layout == Layout::Indexed && palette_.empty() && shape_.height > 0)
            throw Failure(shape_.source, "the module gave the image no palette", RC_FAILURE);
        writer_.begin(format_);
    }

    void row(const uint8_t* bytes) override {
        if (emit_ == Emit::Same) return writer_.writeRow(bytes, line_.size());
        for (uint32_t x = 0; x < shape_.width; ++x) emitPixel(bytes, x);
        writer_.writeRow(line_.data(), line_.size());
    }

    void finish() override { writer_.finish(); }

private:
    void choosePam(const PixelForm& f) {
        format_.magic = '7';
        switch (f.layout) {
            case Layout::Indexed:
                if (f.sampleBits == 1) {
                    set(1, "BLACKANDWHITE", Emit::BlackAndWhite);
                    format_.maxval = 1;
                } else {
                    set(3, "RGB", Emit::Rgb);
                }
                break;
            case Layout::Grey: set(1, "GRAYSCALE", Emit::Same); break;
            case Layout::GreyAlpha: set(2, "GRAYSCALE_ALPHA", Emit::Same); break;
            case Layout::Rgb: set(3, "RGB", Emit::Same); break;
            case Layout::Rgba: set(4, "RGB_ALPHA", Emit::Same); break;
            case Layout::Cmyk:
            case Layout::CmykAlpha:
                throw Failure(shape_.source, "CMYK samples are written to TIFF only", RC_UNSUPPORTED_IMAGE);
        }
    }

    void choosePpm(const PixelForm& f, const std::string& out) {
        format_.magic = '6';
        set(3, "", f.layout == Layout::Rgb ? Emit::Same : Emit::Rgb);
        if (f.hasAlpha())
            printWarning(shape_.target.empty() ? out : shape_.target, "PPM has no alpha; the alpha channel is dropped");
    }

    void choosePgm(const PixelForm& f, const std::string& out) {
        bool colour =
            f.layout == Layout::Rgb || f.layout == Layout::Rgba || (f.layout == Layout::Indexed && f.sampleBits == 8);
        if (colour) throw Failure(out, "a colour image does not fit PGM; write .ppm, .pam or .png", RC_BAD_PARAMETER);
        format_.magic = '5';
        set(1, "", f.layout == Layout::Grey ? Emit::Same : Emit::Grey);
        if (f.hasAlpha())
            printWarning(shape_.target.empty() ? out : shape_.target, "PGM has no alpha; the alpha channel is dropped");
    }

    void set(int depth, const char* tupleType, Emit emit) {
        format_.depth = depth;
        format_.tupleType = tupleType;
        emit_ = emit;
    }

    // The pixel's samples as RGB (palette forms) or as stored.
    const PaletteEntry& entryOf(const uint8_t* row, uint32_t x) const {
        static const PaletteEntry kBlack{0, 0, 0, 0};
        unsigned index = shape_.form.sampleBits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1u : row[x];
        return index < palette_.size() ? palette_[index] : kBlack;
    }

    void emitPixel(const uint8_t* row, uint32_t x) {
        uint8_t* out = line_.data() + size_t(x) * size_t(format_.depth) * sampleBytes_;
        if (shape_.form.layout == Layout::Indexed) {
            const PaletteEntry& e = entryOf(row, x);
            if (emit_ == Emit::BlackAndWhite) out[0] = luminance(e) >= 128 ? 1 : 0;
            else if (emit_ == Emit::Grey) out[0] = luminance(e);
            else out[0] = e.red, out[1] = e.green, out[2] = e.blue;
            return;
        }
        const size_t channels = size_t(shape_.form.channels());
        const uint8_t* in = row + size_t(x) * channels * sampleBytes_;
        // Grey replicates into red, green and blue; the alpha sample, the
        // last one, is left out.
        bool grey = shape_.form.layout == Layout::Grey || shape_.form.layout == Layout::GreyAlpha;
        for (int c = 0; c < format_.depth; ++c) {
            size_t from = grey ? 0 : size_t(c);
            for (size_t b = 0; b < sampleBytes_; ++b) out[c * sampleBytes_ + b] = in[from * sampleBytes_ + b];
        }
    }

    ImageShape shape_;
    NetpbmWriter writer_;
    NetpbmFormat format_;
    Emit emit_ = Emit::Same;
    size_t sampleBytes_ = 1;
    std::vector<PaletteEntry> palette_;
    std::vector<uint8_t> line_;
};

}  // namespace

std::unique_ptr<RowSink> makeNetpbmSink(OutputKind kind, const std::string& out, const ImageShape& shape) {
    return std::make_unique<NetpbmSink>(kind, out, shape);
}

}  // namespace pxcli

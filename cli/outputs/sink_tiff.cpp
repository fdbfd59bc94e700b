// .tif through libtiff: grey, RGB and CMYK at 8 or 16 bits a sample with an
// unassociated alpha sample when the image has one, palette images with
// their colour map, bitmap mode as 1-bit white-is-zero. Deflate with the
// horizontal predictor (none for 1- and palette images), zlib level 1.
#include "outputs/sink.h"
#include "support/failure.h"

#include <px/results.h>

#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pxcli {
namespace {

// libtiff reports through a process-wide handler; the last message is kept
// for the failure that follows it.
thread_local std::string gTiffMessage;

void onTiffError(const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    gTiffMessage = text;
}

void onTiffWarning(const char*, const char*, va_list) {}

bool isWhiteThenBlack(const std::vector<PaletteEntry>& p) {
    return p.size() >= 2 && p[0].red == 255 && p[0].green == 255 && p[0].blue == 255 && p[1].red == 0 &&
           p[1].green == 0 && p[1].blue == 0;
}

class TiffSink : public RowSink {
public:
    TiffSink(const std::string& out, const ImageShape& shape) : out_(out), shape_(shape) {
        if (shape.width == 0 || shape.height == 0)
            throw Failure(shape.source, "an image without pixels cannot be written as TIFF", RC_UNSUPPORTED_IMAGE);
        TIFFSetErrorHandler(onTiffError);
        TIFFSetWarningHandler(onTiffWarning);
        gTiffMessage.clear();
        errno = 0;
        tiff_ = TIFFOpen(out.c_str(), "w");
        if (!tiff_) fail("cannot create");
    }

    ~TiffSink() override {
        if (tiff_) TIFFClose(tiff_);
    }

    void begin(const std::vector<PaletteEntry>& palette) override {
        const PixelForm& f = shape_.form;
        set(TIFFTAG_IMAGEWIDTH, shape_.width);
        set(TIFFTAG_IMAGELENGTH, shape_.height);
        set(TIFFTAG_BITSPERSAMPLE, f.sampleBits);
        set(TIFFTAG_SAMPLESPERPIXEL, f.channels());
        set(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        set(TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        set(TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        // Level 1, as the PNG output's default: libtiff's level 6 took
        // three times as long on a 6000 x 4000 RGBA composite.
        set(TIFFTAG_ZIPQUALITY, 1);
        const bool indices = f.layout == Layout::Indexed;
        if (!indices) set(TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (f.hasAlpha()) {
            uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
            if (TIFFSetField(tiff_, TIFFTAG_EXTRASAMPLES, 1, extra) != 1) fail("cannot set the alpha sample");
        }
        if (!shape_.profile.empty() &&
            TIFFSetField(tiff_, TIFFTAG_ICCPROFILE, uint32_t(shape_.profile.size()), shape_.profile.data()) != 1)
            fail("cannot set the ICC profile");
        switch (f.layout) {
            case Layout::Grey:
            case Layout::GreyAlpha: set(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK); break;
            case Layout::Rgb:
            case Layout::Rgba: set(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB); break;
            case Layout::Cmyk:
            case Layout::CmykAlpha:
                set(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
                set(TIFFTAG_INKSET, INKSET_CMYK);
                break;
            case Layout::Indexed: setPalette(palette); break;
        }
        if (shape_.xDpi > 0 && shape_.yDpi > 0) {
            set(TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            setFloat(TIFFTAG_XRESOLUTION, float(shape_.xDpi));
            setFloat(TIFFTAG_YRESOLUTION, float(shape_.yDpi));
        }
        line_.resize(size_t(f.rowBytes(shape_.width)));
    }

    void row(const uint8_t* bytes) override {
        const PixelForm& f = shape_.form;
        std::memcpy(line_.data(), bytes, line_.size());
        if (f.layout == Layout::Cmyk || f.layout == Layout::CmykAlpha) inkRow();
        if (f.sampleBits == 16) nativeOrder();
        errno = 0;
        if (TIFFWriteScanline(tiff_, line_.data(), nextRow_++, 0) != 1) fail("write failed");
    }

    void finish() override {
        errno = 0;
        TIFF* t = tiff_;
        tiff_ = nullptr;
        // TIFFClose writes the directory; a failure there is only seen
        // through the flush before it.
        if (TIFFFlush(t) != 1) {
            tiff_ = t;
            fail("write failed");
        }
        TIFFClose(t);
    }

private:
    template <typename T>
    void set(ttag_t tag, T value) {
        if (TIFFSetField(tiff_, tag, value) != 1) fail("cannot set TIFF tag " + std::to_string(tag));
    }
    void setFloat(ttag_t tag, float value) {
        if (TIFFSetField(tiff_, tag, double(value)) != 1) fail("cannot set TIFF tag " + std::to_string(tag));
    }

    void setPalette(const std::vector<PaletteEntry>& palette) {
        if (palette.empty()) throw Failure(shape_.source, "the module gave the image no palette", RC_FAILURE);
        if (shape_.form.sampleBits == 1 && isWhiteThenBlack(palette)) {
            set(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            return;
        }
        set(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        const size_t n = size_t(1) << shape_.form.sampleBits;
        std::vector<uint16_t> r(n, 0), g(n, 0), b(n, 0);
        for (size_t i = 0; i < n && i < palette.size(); ++i) {
            r[i] = uint16_t(palette[i].red * 257);
            g[i] = uint16_t(palette[i].green * 257);
            b[i] = uint16_t(palette[i].blue * 257);
        }
        if (TIFFSetField(tiff_, TIFFTAG_COLORMAP, r.data(), g.data(), b.data()) != 1) fail("cannot set the colour map");
    }

    // The file keeps 255 for no ink; TIFF's separated samples keep 0.
    void inkRow() {
        const size_t channels = size_t(shape_.form.channels());
        const size_t bytes = shape_.form.sampleBits / 8;
        for (size_t x = 0; x < shape_.width; ++x)
            for (size_t c = 0; c < 4; ++c)
                for (size_t b = 0; b < bytes; ++b) {
                    uint8_t& v = line_[(x * channels + c) * bytes + b];
                    v = uint8_t(255 - v);
                }
    }

    // Rows carry big-endian samples; libtiff takes them in native order.
    void nativeOrder() {
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
            for (size_t i = 0; i + 1 < line_.size(); i += 2) std::swap(line_[i], line_[i + 1]);
    }

    [[noreturn]] void fail(const std::string& what) {
        std::string why = what;
        if (errno) why += std::string(": ") + std::strerror(errno);
        else if (!gTiffMessage.empty()) why += ": " + gTiffMessage;
        throw Failure(out_, "TIFF: " + why, what == "cannot create" ? RC_CREATE_FAILED : RC_WRITE_FAILED);
    }

    std::string out_;
    ImageShape shape_;
    TIFF* tiff_ = nullptr;
    uint32_t nextRow_ = 0;
    std::vector<uint8_t> line_;
};

}  // namespace

std::unique_ptr<RowSink> makeTiffSink(const std::string& out, const ImageShape& shape) {
    return std::make_unique<TiffSink>(out, shape);
}

}  // namespace pxcli

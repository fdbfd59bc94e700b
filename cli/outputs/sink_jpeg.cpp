// .jpg through libjpeg: grey or RGB, 8 bits a sample; palette images are
// expanded, an alpha channel is dropped with a warning (JPEG has none).
#include "outputs/png_io.h"
#include "outputs/sink.h"
#include "support/failure.h"

#include <px/results.h>

#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace pxcli {
namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int systemError;
};

void onJpegError(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    e->systemError = errno;
    (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

void onJpegMessage(j_common_ptr, int) {}

class JpegSink : public RowSink {
public:
    JpegSink(const std::string& out, const ImageShape& shape) : out_(out), shape_(shape), file_(createOutputFile(out)) {
        if (shape.width == 0 || shape.height == 0)
            throw Failure(shape.source, "an image without pixels cannot be written as JPEG", RC_UNSUPPORTED_IMAGE);
        if (shape.width > JPEG_MAX_DIMENSION || shape.height > JPEG_MAX_DIMENSION)
            throw Failure(shape.source,
                          "JPEG holds at most " + std::to_string(JPEG_MAX_DIMENSION) + " pixels a side; the image is " +
                              std::to_string(shape.width) + "x" + std::to_string(shape.height),
                          RC_UNSUPPORTED_IMAGE);
        const Layout l = shape.form.layout;
        grey_ = l == Layout::Grey || l == Layout::GreyAlpha || (l == Layout::Indexed && shape.form.sampleBits == 1);
        if (shape.form.hasAlpha())
            printWarning(shape.target.empty() ? out : shape.target, "JPEG has no alpha; the alpha channel is dropped");
        line_.resize(size_t(shape.width) * (grey_ ? 1 : 3));
        info_.err = jpeg_std_error(&error_.manager);
        error_.manager.error_exit = onJpegError;
        error_.manager.emit_message = onJpegMessage;
        created_ = guarded([](JpegSink& s) { jpeg_create_compress(&s.info_); });
    }

    ~JpegSink() override {
        if (created_) jpeg_destroy_compress(&info_);
    }

    void begin(const std::vector<PaletteEntry>& palette) override {
        palette_ = palette;
        if (shape_.form.layout == Layout::Indexed && palette_.empty())
            throw Failure(shape_.source, "the module gave the image no palette", RC_FAILURE);
        guarded([](JpegSink& s) {
            jpeg_stdio_dest(&s.info_, s.file_.get());
            s.info_.image_width = s.shape_.width;
            s.info_.image_height = s.shape_.height;
            s.info_.input_components = s.grey_ ? 1 : 3;
            s.info_.in_color_space = s.grey_ ? JCS_GRAYSCALE : JCS_RGB;
            jpeg_set_defaults(&s.info_);
            jpeg_set_quality(&s.info_, s.shape_.quality, TRUE);
            if (s.shape_.xDpi > 0 && s.shape_.yDpi > 0 && s.shape_.xDpi <= 65535 && s.shape_.yDpi <= 65535) {
                s.info_.density_unit = 1;
                s.info_.X_density = static_cast<UINT16>(s.shape_.xDpi);
                s.info_.Y_density = static_cast<UINT16>(s.shape_.yDpi);
            }
            jpeg_start_compress(&s.info_, TRUE);
            if (!s.shape_.profile.empty())
                jpeg_write_icc_profile(&s.info_, s.shape_.profile.data(), unsigned(s.shape_.profile.size()));
        });
    }

    void row(const uint8_t* bytes) override {
        fill(bytes);
        guarded([](JpegSink& s) {
            JSAMPROW rows[1] = {s.line_.data()};
            jpeg_write_scanlines(&s.info_, rows, 1);
        });
    }

    void finish() override {
        guarded([](JpegSink& s) { jpeg_finish_compress(&s.info_); });
        if (std::fflush(file_.get()) != 0 || std::ferror(file_.get()))
            throw Failure(out_, std::string("write failed: ") + std::strerror(errno), RC_WRITE_FAILED);
    }

private:
    using Step = void (*)(JpegSink&);
    bool guarded(Step step) {
        if (setjmp(error_.jump)) fail();
        step(*this);
        return true;
    }

    [[noreturn]] void fail() {
        std::string what = std::string("JPEG: ") + error_.message;
        if (std::ferror(file_.get()) && error_.systemError)
            what = std::string("write failed: ") + std::strerror(error_.systemError);
        throw Failure(out_, what, RC_WRITE_FAILED);
    }

    // One row in the writer's form: palette indices through the palette,
    // the alpha sample left out.
    void fill(const uint8_t* in) {
        const PixelForm& f = shape_.form;
        const size_t w = shape_.width;
        switch (f.layout) {
            case Layout::Indexed:
                for (size_t x = 0; x < w; ++x) {
                    unsigned index = f.sampleBits == 1 ? (in[x / 8] >> (7 - x % 8)) & 1u : in[x];
                    const PaletteEntry e = index < palette_.size() ? palette_[index] : PaletteEntry{0, 0, 0, 0};
                    if (grey_) {
                        line_[x] = e.red;
                    } else {
                        line_[3 * x] = e.red, line_[3 * x + 1] = e.green, line_[3 * x + 2] = e.blue;
                    }
                }
                return;
            case Layout::GreyAlpha:
                for (size_t x = 0; x < w; ++x) line_[x] = in[2 * x];
                return;
            case Layout::Rgba:
                for (size_t x = 0; x < w; ++x) std::memcpy(&line_[3 * x], in + 4 * x, 3);
                return;
            default: std::memcpy(line_.data(), in, line_.size()); return;
        }
    }

    std::string out_;
    ImageShape shape_;
    FilePtr file_;
    jpeg_compress_struct info_{};
    JpegError error_{};
    bool created_ = false;
    bool grey_ = false;
    std::vector<PaletteEntry> palette_;
    std::vector<uint8_t> line_;
};

}  // namespace

std::unique_ptr<RowSink> makeJpegSink(const std::string& out, const ImageShape& shape) {
    if (shape.form.layout == Layout::Cmyk || shape.form.layout == Layout::CmykAlpha)
        throw Failure(shape.source, "CMYK samples are written to TIFF only", RC_UNSUPPORTED_IMAGE);
    return std::make_unique<JpegSink>(out, shape);
}

}  // namespace pxcli

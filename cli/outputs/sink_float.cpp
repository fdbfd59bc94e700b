// .pfm and .exr: float samples kept as they are. The rows arrive top first
// in native floats; PFM stores them bottom row first, so each row is written
// at its place in a file whose size is known from the start.
#include "outputs/png_io.h"
#include "outputs/sink.h"
#include "support/failure.h"

#include <px/results.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace pxcli {
namespace {

void requireFloatRows(const ImageShape& shape, const char* what) {
    if (shape.form.sampleBits != 32)
        throw Failure(shape.source,
                      std::string(what) + " takes float samples, and the module delivered " +
                          std::to_string(shape.form.sampleBits) + "-bit ones",
                      RC_FAILURE);
    if (shape.width == 0 || shape.height == 0)
        throw Failure(shape.source, std::string("an image without pixels cannot be written as ") + what,
                      RC_UNSUPPORTED_IMAGE);
}

class PfmSink : public RowSink {
public:
    PfmSink(const std::string& out, const ImageShape& shape) : path_(out), shape_(shape) {
        requireFloatRows(shape, ".pfm");
        if (out == "-")
            throw Failure(out, ".pfm is written bottom row first and needs a file, not a pipe", RC_CREATE_FAILED);
        const Layout l = shape.form.layout;
        if (l != Layout::Grey && l != Layout::Rgb)
            throw Failure(shape.source, ".pfm holds grey or RGB samples only", RC_UNSUPPORTED_IMAGE);
        file_ = createOutputFile(out);
    }

    void begin(const std::vector<PaletteEntry>&) override {
        const bool grey = shape_.form.layout == Layout::Grey;
        // A negative scale says little-endian; the samples are the host's
        // own floats, which is what the scale has to describe.
        const char* scale = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "-1.0" : "1.0";
        header_ = std::string(grey ? "Pf" : "PF") + "\n" + std::to_string(shape_.width) + " " +
                  std::to_string(shape_.height) + "\n" + scale + "\n";
        write(header_.data(), header_.size());
        rowBytes_ = shape_.form.rowBytes(shape_.width);
    }

    void row(const uint8_t* bytes) override {
        const uint64_t place = header_.size() + uint64_t(shape_.height - 1 - next_) * rowBytes_;
        if (fseeko(file_.get(), off_t(place), SEEK_SET) != 0) fail();
        write(bytes, size_t(rowBytes_));
        ++next_;
    }

    void finish() override {
        if (std::fflush(file_.get()) != 0 || std::ferror(file_.get())) fail();
    }

private:
    void write(const void* p, size_t n) {
        if (std::fwrite(p, 1, n, file_.get()) != n) fail();
    }
    [[noreturn]] void fail() const {
        throw Failure(path_, std::string("write failed: ") + std::strerror(errno), RC_WRITE_FAILED);
    }

    std::string path_;
    ImageShape shape_;
    FilePtr file_;
    std::string header_;
    uint64_t rowBytes_ = 0;
    uint32_t next_ = 0;
};

// OpenEXR's convention is colour premultiplied by alpha; the rows arrive
// un-matted, so the colour is multiplied here.
class ExrSink : public RowSink {
public:
    ExrSink(const std::string& out, const ImageShape& shape) : path_(out), shape_(shape) {
        requireFloatRows(shape, ".exr");
        if (out == "-") throw Failure(out, ".exr needs a file, not a pipe", RC_CREATE_FAILED);
        const Layout l = shape.form.layout;
        if (l == Layout::Grey || l == Layout::GreyAlpha) names_ = {"Y"};
        else if (l == Layout::Rgb || l == Layout::Rgba) names_ = {"R", "G", "B"};
        else throw Failure(shape.source, ".exr holds grey or RGB samples only", RC_UNSUPPORTED_IMAGE);
        if (shape.form.hasAlpha()) names_.push_back("A");
    }

    void begin(const std::vector<PaletteEntry>&) override {
        guarded([&] {
            Imf::Header header(int(shape_.width), int(shape_.height));
            header.compression() = Imf::ZIP_COMPRESSION;
            for (const std::string& n : names_) header.channels().insert(n, Imf::Channel(Imf::FLOAT));
            file_ = std::make_unique<Imf::OutputFile>(path_.c_str(), header);
        });
        line_.resize(size_t(shape_.width) * names_.size());
    }

    void row(const uint8_t* bytes) override {
        const size_t n = names_.size();
        std::memcpy(line_.data(), bytes, line_.size() * sizeof(float));
        if (shape_.form.hasAlpha())
            for (size_t x = 0; x < shape_.width; ++x)
                for (size_t c = 0; c + 1 < n; ++c) line_[x * n + c] *= line_[x * n + n - 1];
        guarded([&] {
            const size_t xStride = n * sizeof(float);
            const size_t yStride = xStride * shape_.width;
            // The slice addresses row `next_` of an image the size of the
            // file; only that row is touched.
            char* base = reinterpret_cast<char*>(line_.data()) - ptrdiff_t(next_) * ptrdiff_t(yStride);
            Imf::FrameBuffer frame;
            for (size_t c = 0; c < n; ++c)
                frame.insert(names_[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xStride, yStride));
            file_->setFrameBuffer(frame);
            file_->writePixels(1);
        });
        ++next_;
    }

    void finish() override {
        guarded([&] { file_.reset(); });
    }

private:
    template <typename F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            throw Failure(path_, std::string("cannot write OpenEXR: ") + e.what(), RC_WRITE_FAILED);
        }
    }

    std::string path_;
    ImageShape shape_;
    std::vector<std::string> names_;
    std::vector<float> line_;
    std::unique_ptr<Imf::OutputFile> file_;
    int64_t next_ = 0;
};

}  // namespace

std::unique_ptr<RowSink> makePfmSink(const std::string& out, const ImageShape& shape) {
    return std::make_unique<PfmSink>(out, shape);
}

std::unique_ptr<RowSink> makeExrSink(const std::string& out, const ImageShape& shape) {
    return std::make_unique<ExrSink>(out, shape);
}

}  // namespace pxcli

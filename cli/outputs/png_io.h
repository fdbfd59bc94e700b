// PNG files one row at a time: written by the command itself (the image
// data compressed on the granted threads), read through libpng. libpng
// reports errors by longjmp; every libpng call runs inside a small guarded
// frame that holds no objects, and a failure comes out as a Failure.
#pragma once

#include "outputs/deflate_strips.h"
#include "outputs/image_source.h"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pxcli {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for writing with a large buffer; throws Failure
// (RC_CREATE_FAILED) with the reason.
FilePtr createOutputFile(const std::string& path);

// libpng's structures, destroyed with their owner even when its
// constructor does not finish.
struct PngReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngFormat {
    uint32_t width = 0, height = 0;
    int bitDepth = 8;  // 1, 8 or 16
    int colorType = PNG_COLOR_TYPE_RGB;
    std::vector<png_color> palette;
    int32_t xDpi = 0, yDpi = 0;  // 0: no pHYs chunk
    // zlib level 0-9 with libpng's per-row filter choice (slower, smaller
    // for graphics with repeats); -1: the fast run-length encoding.
    int level = -1;
    std::vector<uint8_t> profile;  // ICC profile for an iCCP chunk; empty: none
};

// Writes the file's chunks itself; the image data is filtered and deflated
// in strips on the threads the kernel grants (KrnGetThreadCount).
class PngWriter {
public:
    explicit PngWriter(const std::string& path);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    void begin(const PngFormat& format);
    void writeRow(const uint8_t* row);
    // Writes the end of the image and flushes the file.
    void finish();

private:
    // dataCrc: the CRC-32 of data when the caller has it already.
    void writeProfile(const std::vector<uint8_t>& profile);
    void writeChunk(const char* type, const uint8_t* data, size_t size, const uint32_t* dataCrc = nullptr);
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    FilePtr file_;
    std::unique_ptr<StripDeflater> deflater_;
};

// A PNG input for save: palette, grey, grey+alpha, RGB and RGBA at any
// depth, reduced to the forms of ImageSource.
class PngSource : public ImageSource {
public:
    PngSource(const std::string& path, bool keepAlpha, bool keepDepth = false);

    using ImageSource::readRow;
    void readRow(uint8_t* row, uint8_t* alpha) override;

    std::string error;

private:
    using Step = void (*)(PngSource&, void*);
    bool guarded(Step step, void* argument);
    [[noreturn]] void fail(const std::string& what);
    void chooseTransforms();
    void describe();
    void readColourChunks();
    void readWhole();
    size_t decodedRowBytes() const;
    void splitAlpha(const uint8_t* decoded, uint8_t* row, uint8_t* alpha) const;

    std::string path_;
    bool keepAlpha_ = false;
    bool keepDepth_ = false;
    FilePtr file_;
    PngReadStructs structs_;
    bool interlaced_ = false;
    int originalBitDepth_ = 8;
    std::vector<uint8_t> whole_;  // the decoded image, for interlaced files only
    std::vector<uint8_t> line_;   // one decoded row with alpha, before the split
    uint32_t nextRow_ = 0;
};

}  // namespace pxcli

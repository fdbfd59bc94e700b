// Binary netpbm files: PGM (P5), PPM (P6) and PAM (P7) written row by row;
// those and PBM (P4) read for `pxpsd save`.
#pragma once

#include "outputs/image_source.h"
#include "outputs/png_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pxcli {

struct NetpbmFormat {
    char magic = '6';  // '5' PGM, '6' PPM, '7' PAM
    uint32_t width = 0, height = 0;
    int depth = 3;          // samples per pixel
    int maxval = 255;       // 1, 255 or 65535
    std::string tupleType;  // PAM only
};

class NetpbmWriter {
public:
    explicit NetpbmWriter(const std::string& path);
    void begin(const NetpbmFormat& format);
    void writeRow(const uint8_t* row, size_t bytes);
    void finish();

private:
    void check();
    std::string path_;
    FilePtr file_;
};

class NetpbmSource : public ImageSource {
public:
    NetpbmSource(const std::string& path, bool keepAlpha, bool keepDepth = false);
    using ImageSource::readRow;
    void readRow(uint8_t* row, uint8_t* alpha) override;
    int64_t storedRowsOffset() const override;

private:
    void readHeader();
    bool rowsStoredAsRead() const;
    std::string token();
    void readPamHeader();
    uint8_t sample(size_t index) const;
    uint8_t scaledSample(uint32_t value) const;
    uint16_t deepSample(size_t index) const;
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    bool keepAlpha_ = false;
    bool keepDepth_ = false;
    FilePtr file_;
    char magic_ = 0;
    int depth_ = 1;
    int maxval_ = 255;
    std::string tupleType_;
    size_t rawRowBytes_ = 0;
    int64_t rowsOffset_ = -1;  // where the header ends
    std::vector<uint8_t> raw_;
    uint8_t scale_[256] = {};  // 8-bit samples to 0..255, for maxval up to 255
};

}  // namespace pxcli

#include "outputs/netpbm_io.h"

#include "support/failure.h"

#include <px/results.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pxcli {

// ---- Writing -------------------------------------------------------------

NetpbmWriter::NetpbmWriter(const std::string& path) : path_(path), file_(createOutputFile(path)) {}

void NetpbmWriter::check() {
    if (std::ferror(file_.get()))
        throw Failure(path_, std::string("write failed: ") + std::strerror(errno), RC_WRITE_FAILED);
}

void NetpbmWriter::begin(const NetpbmFormat& f) {
    if (f.magic == '7') {
        std::fprintf(file_.get(), "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", f.width,
                     f.height, f.depth, f.maxval, f.tupleType.c_str());
    } else {
        std::fprintf(file_.get(), "P%c\n%u %u\n%d\n", f.magic, f.width, f.height, f.maxval);
    }
    check();
}

void NetpbmWriter::writeRow(const uint8_t* row, size_t bytes) {
    if (std::fwrite(row, 1, bytes, file_.get()) != bytes) check();
}

void NetpbmWriter::finish() {
    if (std::fflush(file_.get()) != 0) check();
    check();
}

// ---- Reading -------------------------------------------------------------

NetpbmSource::NetpbmSource(const std::string& path, bool keepAlpha, bool keepDepth)
    : path_(path), keepAlpha_(keepAlpha), keepDepth_(keepDepth) {
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) throw Failure(path, std::string("cannot open: ") + std::strerror(errno), RC_OPEN_FAILED);
    readHeader();
}

void NetpbmSource::fail(const std::string& what) { throw Failure(path_, what, RC_BAD_FORMAT); }

std::string NetpbmSource::token() {
    std::string t;
    int c = std::fgetc(file_.get());
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#')
            while (c != EOF && c != '\n') c = std::fgetc(file_.get());
        c = std::fgetc(file_.get());
    }
    while (c != EOF && !std::isspace(c) && t.size() < 32) {
        t += static_cast<char>(c);
        c = std::fgetc(file_.get());
    }
    return t;  // the single whitespace after the token is consumed
}

namespace {

uint32_t parseCount(const std::string& t, uint32_t limit) {
    if (t.empty() || t.size() > 10) return 0;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + uint64_t(c - '0');
    }
    return v > limit ? 0 : static_cast<uint32_t>(v);
}

constexpr uint32_t kMaxSide = 1u << 30;

}  // namespace

void NetpbmSource::readPamHeader() {
    for (;;) {
        std::string key = token();
        if (key.empty()) fail("PAM header ends early");
        if (key == "ENDHDR") return;
        std::string value = token();
        if (key == "WIDTH") width = parseCount(value, kMaxSide);
        else if (key == "HEIGHT") height = parseCount(value, kMaxSide);
        else if (key == "DEPTH") depth_ = static_cast<int>(parseCount(value, 4));
        else if (key == "MAXVAL") maxval_ = static_cast<int>(parseCount(value, 65535));
        else if (key == "TUPLTYPE") tupleType_ = value;
    }
}

void NetpbmSource::readHeader() {
    std::string m = token();
    if (m.size() != 2 || m[0] != 'P' || m[1] < '4' || m[1] > '7') fail("not a binary netpbm file");
    magic_ = m[1];
    if (magic_ == '7') {
        readPamHeader();
    } else {
        width = parseCount(token(), kMaxSide);
        height = parseCount(token(), kMaxSide);
        depth_ = magic_ == '6' ? 3 : 1;
        maxval_ = magic_ == '4' ? 1 : static_cast<int>(parseCount(token(), 65535));
    }
    if (!width || !height || depth_ < 1 || maxval_ < 1) fail("bad netpbm header");
    bool bilevel = magic_ == '4' || (magic_ == '7' && depth_ == 1 && maxval_ == 1 && tupleType_ == "BLACKANDWHITE");
    if (bilevel) {
        kind = SourceKind::Bilevel;
        // PBM: 1 is black; PAM BLACKANDWHITE: 1 is white.
        PaletteEntry black{0, 0, 0, 0}, white{255, 255, 255, 0};
        palette = magic_ == '4' ? std::vector<PaletteEntry>{white, black} : std::vector<PaletteEntry>{black, white};
    } else {
        kind = depth_ >= 3 ? SourceKind::Rgb : SourceKind::Grey;
        const bool alpha = depth_ == 2 || depth_ == 4;
        hasAlpha = alpha && keepAlpha_;
        alphaDropped = alpha && !keepAlpha_;
        deep = keepDepth_ && maxval_ > 255;
    }
    size_t sampleBytes = maxval_ > 255 ? 2 : 1;
    for (uint32_t v = 0; v < 256 && maxval_ <= 255; ++v) scale_[v] = scaledSample(v);
    rawRowBytes_ = magic_ == '4' ? (size_t(width) + 7) / 8 : size_t(width) * size_t(depth_) * sampleBytes;
    rowsOffset_ = std::ftell(file_.get());
}

bool NetpbmSource::rowsStoredAsRead() const {
    const int kept = kind == SourceKind::Rgb ? 3 : 1;
    return magic_ != '4' && maxval_ == 255 && depth_ == kept;
}

int64_t NetpbmSource::storedRowsOffset() const { return rowsStoredAsRead() ? rowsOffset_ : -1; }

uint8_t NetpbmSource::scaledSample(uint32_t v) const {
    if (v > uint32_t(maxval_)) v = maxval_;
    if (kind == SourceKind::Bilevel) return uint8_t(v);
    return uint8_t((v * 255 + uint32_t(maxval_) / 2) / uint32_t(maxval_));
}

uint8_t NetpbmSource::sample(size_t i) const {
    if (maxval_ <= 255) return scale_[raw_[i]];
    return scaledSample((uint32_t(raw_[2 * i]) << 8) | raw_[2 * i + 1]);
}

// Samples of more than 8 bits scaled to the full 16-bit range.
uint16_t NetpbmSource::deepSample(size_t i) const {
    uint32_t v = (uint32_t(raw_[2 * i]) << 8) | raw_[2 * i + 1];
    if (v > uint32_t(maxval_)) v = maxval_;
    return uint16_t((uint64_t(v) * 65535 + uint32_t(maxval_) / 2) / uint32_t(maxval_));
}

void NetpbmSource::readRow(uint8_t* row, uint8_t* alpha) {
    // Sized here, not with the header: the kernel has vetted the image's size
    // by the time rows are read.
    // The common case, 8-bit samples and nothing to drop: the file's row is
    // the host's row, read in place.
    const int kept = kind == SourceKind::Rgb ? 3 : 1;
    if (rowsStoredAsRead()) {
        if (std::fread(row, 1, rawRowBytes_, file_.get()) != rawRowBytes_) fail("netpbm data end early");
        return;
    }
    raw_.resize(rawRowBytes_);
    if (std::fread(raw_.data(), 1, raw_.size(), file_.get()) != raw_.size()) fail("netpbm data end early");
    if (magic_ == '4') {
        for (uint32_t x = 0; x < width; ++x) row[x] = (raw_[x / 8] >> (7 - x % 8)) & 1;
        return;
    }
    if (deep) {
        auto* out = reinterpret_cast<uint16_t*>(row);
        auto* outAlpha = reinterpret_cast<uint16_t*>(alpha);
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < kept; ++c) out[size_t(x) * kept + c] = deepSample(size_t(x) * depth_ + c);
            if (hasAlpha && alpha) outAlpha[x] = deepSample(size_t(x) * depth_ + size_t(depth_ - 1));
        }
        return;
    }
    for (uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < kept; ++c) row[size_t(x) * kept + c] = sample(size_t(x) * depth_ + c);
        // The alpha sample is the last of the pixel's.
        if (hasAlpha && alpha) alpha[x] = sample(size_t(x) * depth_ + size_t(depth_ - 1));
    }
}

std::unique_ptr<ImageSource> openImageSource(const std::string& path, bool keepAlpha, bool keepDepth) {
    FilePtr probe(std::fopen(path.c_str(), "rb"));
    if (!probe) throw Failure(path, std::string("cannot open: ") + std::strerror(errno), RC_OPEN_FAILED);
    unsigned char magic[8] = {};
    size_t got = std::fread(magic, 1, sizeof magic, probe.get());
    probe.reset();
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == 8 && std::memcmp(magic, kPng, 8) == 0) return std::make_unique<PngSource>(path, keepAlpha, keepDepth);
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '4' && magic[1] <= '7')
        return std::make_unique<NetpbmSource>(path, keepAlpha, keepDepth);
    throw Failure(path, "not a PNG or binary netpbm image", RC_BAD_FORMAT);
}

}  // namespace pxcli

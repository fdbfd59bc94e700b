#include "raster.h"

#include "failure.h"

#include <px/results.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pxcli {
namespace {

uint16_t reduced(uint32_t v) { return uint16_t((v * 255 + 32767) / 65535); }

uint16_t luma(uint32_t r, uint32_t g, uint32_t b) { return uint16_t((r * 299 + g * 587 + b * 114 + 500) / 1000); }

// The source's row into raster samples: palette indices looked up, bytes or
// native 16-bit samples widened.
void expandRow(const ImageSource& s, const uint8_t* row, const uint8_t* alpha, int colors, uint16_t* out) {
    const int channels = colors + (s.hasAlpha ? 1 : 0);
    const auto* wide = reinterpret_cast<const uint16_t*>(row);
    const auto* wideAlpha = reinterpret_cast<const uint16_t*>(alpha);
    for (uint32_t x = 0; x < s.width; ++x) {
        uint16_t* px = out + size_t(x) * channels;
        if (s.kind == SourceKind::Bilevel || s.kind == SourceKind::Indexed) {
            const uint8_t i = row[x];
            const PaletteEntry e = i < s.palette.size() ? s.palette[i] : PaletteEntry{0, 0, 0, 0};
            if (colors == 1) px[0] = e.red;
            else px[0] = e.red, px[1] = e.green, px[2] = e.blue;
        } else {
            for (int c = 0; c < colors; ++c) {
                const size_t at = size_t(x) * colors + size_t(c);
                px[c] = s.deep ? wide[at] : row[at];
            }
        }
        if (s.hasAlpha) px[colors] = s.deep ? wideAlpha[x] : alpha[x];
    }
}

}  // namespace

bool Raster::translucent() const {
    if (!alpha) return false;
    const size_t n = size_t(channels());
    for (size_t i = size_t(colors); i < samples.size(); i += n)
        if (samples[i] != top()) return true;
    return false;
}

Raster readRaster(ImageSource& source, const std::string& path) {
    Raster r;
    r.width = source.width;
    r.height = source.height;
    r.deep = source.deep;
    r.alpha = source.hasAlpha;
    // A bi-level image is grey; a palette is grey only when every entry is.
    bool grey = source.kind == SourceKind::Grey || source.kind == SourceKind::Bilevel;
    if (source.kind == SourceKind::Indexed)
        grey = std::all_of(source.palette.begin(), source.palette.end(),
                           [](const PaletteEntry& e) { return e.red == e.green && e.green == e.blue; });
    r.colors = grey ? 1 : 3;
    const uint64_t total = uint64_t(r.width) * r.height * uint64_t(r.channels());
    try {
        r.samples.resize(size_t(total));
    } catch (const std::exception&) {  // bad_alloc, or a length past the vector's
        throw Failure(path, "no memory for " + std::to_string(r.width) + "x" + std::to_string(r.height) + " pixels",
                      RC_NO_MEMORY);
    }
    std::vector<uint8_t> row(source.rowBytes()), alpha(source.alphaBytes());
    for (uint32_t y = 0; y < r.height; ++y) {
        source.readRow(row.data(), alpha.data());
        expandRow(source, row.data(), alpha.data(), r.colors, r.row(y));
    }
    return r;
}

void convertRaster(Raster& r, int colors, bool deep) {
    if (r.colors == colors && r.deep == deep) return;
    const int from = r.channels();
    Raster out;
    out.width = r.width;
    out.height = r.height;
    out.colors = colors;
    out.alpha = r.alpha;
    out.deep = deep;
    const int to = out.channels();
    out.samples.resize(size_t(r.width) * r.height * size_t(to));
    const size_t pixels = size_t(r.width) * r.height;
    for (size_t i = 0; i < pixels; ++i) {
        const uint16_t* in = r.samples.data() + i * size_t(from);
        uint16_t* px = out.samples.data() + i * size_t(to);
        uint32_t v[4] = {};
        for (int c = 0; c < from; ++c) {
            v[c] = in[c];
            if (r.deep && !deep) v[c] = reduced(v[c]);
            if (!r.deep && deep) v[c] *= 257;
        }
        if (colors == 1 && r.colors == 3) px[0] = luma(v[0], v[1], v[2]);
        else if (colors == 3 && r.colors == 1) px[0] = px[1] = px[2] = uint16_t(v[0]);
        else for (int c = 0; c < colors; ++c) px[c] = uint16_t(v[c]);
        if (r.alpha) px[colors] = uint16_t(v[r.colors]);
    }
    r = std::move(out);
}

void dropAlpha(Raster& r) {
    if (!r.alpha) return;
    const size_t from = size_t(r.channels()), pixels = size_t(r.width) * r.height;
    for (size_t i = 0; i < pixels; ++i)
        std::memmove(r.samples.data() + i * size_t(r.colors), r.samples.data() + i * from, size_t(r.colors) * 2);
    r.alpha = false;
    r.samples.resize(pixels * size_t(r.colors));
}

Raster compositeOf(const std::vector<CompositeLayer>& layers, uint32_t width, uint32_t height, int colors, bool deep) {
    Raster out;
    out.width = width;
    out.height = height;
    out.colors = colors;
    out.alpha = true;
    out.deep = deep;
    out.samples.assign(size_t(width) * height * size_t(out.channels()), 0);
    const double top = out.top();
    for (const CompositeLayer& l : layers) {
        if (!l.visible || !l.pixels || l.opacity == 0) continue;
        const Raster& p = *l.pixels;
        const int64_t x0 = std::max<int64_t>(0, l.left), x1 = std::min<int64_t>(width, int64_t(l.left) + p.width);
        const int64_t y0 = std::max<int64_t>(0, l.top), y1 = std::min<int64_t>(height, int64_t(l.top) + p.height);
        const double opacity = l.opacity / 255.0;
        for (int64_t y = y0; y < y1; ++y) {
            const uint16_t* src = p.row(uint32_t(y - l.top));
            uint16_t* dst = out.row(uint32_t(y));
            for (int64_t x = x0; x < x1; ++x) {
                const uint16_t* s = src + size_t(x - l.left) * size_t(p.channels());
                uint16_t* d = dst + size_t(x) * size_t(out.channels());
                const double as = (p.alpha ? s[colors] / top : 1.0) * opacity;
                const double ad = d[colors] / top;
                const double a = as + ad * (1 - as);
                if (a <= 0) continue;
                for (int c = 0; c < colors; ++c)
                    d[c] = uint16_t(std::lround((s[c] * as + d[c] * ad * (1 - as)) / a));
                d[colors] = uint16_t(std::lround(a * top));
            }
        }
    }
    return out;
}

}  // namespace pxcli

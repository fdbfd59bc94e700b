// Conformance over the shared corpus: every in-scope file's composite,
// loaded at the bits per pixel the file information reports, against the
// reference planes of an independent decoder interleaved at the pixel
// stride; CMYK and Lab rows against the colour library applied to those
// planes.
#include <gtest/gtest.h>
#include <px/color.h>
#include <px/filter.h>
#include <px/kernel.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "color/convert.h"
#include "corpus.h"
#include "info_harness.h"
#include "load_host.h"
#include "psd_builder.h"

using namespace pxtest;

namespace {

int32_t reportedBitsPerPixel(const nlohmann::json& entry, bool& fromInfo) {
    InfoCall call = infoOfPath(corpusPath(entry["file"]));
    fromInfo = call.result == RC_SUCCESS;
    if (fromInfo) return call.info.bitsPerPixel;
    return entry["expected_info"]["bitsPerPixel"].get<int32_t>();
}

struct Geometry {
    int16_t mode, depth, channels;
    int32_t width, height, used, stride, bitsPerPixel;
    bool raw;
    size_t planeRow;
};

int32_t usedChannels(int16_t channels, int16_t mode) {
    if (channels > 5 && mode == 4) return 5;
    return channels > 4 ? 4 : channels;
}

// The rows a host should receive, built from the reference planes by the
// placement rules, before any colour conversion.
Bytes placedRow(const Geometry& g, const Bytes& planes, int32_t r, size_t rowBytes) {
    Bytes row(rowBytes, 0);
    const size_t B = static_cast<size_t>(g.stride);
    const size_t planeBytes = g.planeRow * static_cast<size_t>(g.height);
    auto plane = [&](int32_t c) { return planes.data() + c * planeBytes + r * g.planeRow; };
    const bool converted = g.mode == 4 || g.mode == 9;
    const int32_t count = std::min(g.used, g.stride);
    if (converted && g.depth == 16) {
        for (int32_t c = 0; c < count; ++c)
            for (size_t k = 0; k < g.planeRow / 2; ++k)
                row[c + k * B] = static_cast<uint8_t>(((plane(c)[2 * k] << 8) | plane(c)[2 * k + 1]) * 255 / 65535);
    } else if ((g.raw || g.depth == 16) && g.stride == 2) {
        std::memcpy(row.data(), plane(0), g.planeRow);
    } else if (g.depth == 16) {
        for (int32_t c = 0; c < count; ++c)
            for (size_t k = 0; k < g.planeRow / 2; ++k) {
                row[2 * c + k * B] = plane(c)[2 * k];
                row[2 * c + k * B + 1] = plane(c)[2 * k + 1];
            }
    } else {
        for (int32_t c = 0; c < count; ++c)
            for (size_t k = 0; k < g.planeRow; ++k) row[c + k * B] = plane(c)[k];
    }
    return row;
}

Bytes convertedRow(const Geometry& g, Bytes placed, const pxpsd::Converter& converter, size_t keep) {
    if (g.mode == 4)
        for (uint8_t& v : placed) v = static_cast<uint8_t>(255 - v);
    Bytes out(placed.size() + 8, 0);
    ClrConvertPixels(converter.handle, placed.data(), out.data(), g.width, g.stride, (g.bitsPerPixel + 7) / 8, 0);
    out.resize(keep);
    return out;
}

TEST(CorpusLoad, CompositeEqualsTheReferencePlanes) {
    PXTEST_REQUIRE_CORPUS();
    int checked = 0, exact = 0, bppFromInfo = 0;
    for (const nlohmann::json& entry : corpusFiles()) {
        if (!entry["in_scope"].get<bool>()) continue;
        const std::string name = entry["file"];
        SCOPED_TRACE(name);
        const auto& h = entry["header"];
        const auto& ref = entry["references"]["composite_planes"];
        ASSERT_FALSE(ref["file"].is_null());
        Geometry g{};
        g.mode = h["mode"].get<int16_t>();
        g.depth = h["depth"].get<int16_t>();
        g.channels = h["channels"].get<int16_t>();
        g.width = h["width"].get<int32_t>();
        g.height = h["height"].get<int32_t>();
        g.used = usedChannels(g.channels, g.mode);
        bool fromInfo = false;
        g.bitsPerPixel = reportedBitsPerPixel(entry, fromInfo);
        bppFromInfo += fromInfo;
        g.stride = (g.bitsPerPixel + 7) / 8 + (g.mode == 4 ? 1 : 0);
        g.raw = entry["composite"]["compression"].get<int>() == 0;
        g.planeRow = ref["plane_row_bytes"].get<size_t>();
        const Bytes planes = readFile(corpusPath(ref["file"]));
        ASSERT_EQ(planes.size(), g.planeRow * g.height * static_cast<size_t>(g.channels));

        ++checked;
        BitmapHandle target = makeTarget(g.width, g.height, g.bitsPerPixel);
        LoadOutcome out = runLoad(corpusPath(name), target);
        ASSERT_EQ(out.result, RC_SUCCESS);
        ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.height));

        const bool converted = g.mode == 4 || g.mode == 9;
        pxpsd::Converter converter;
        if (converted) {
            ASSERT_EQ(pxpsd::createConverter(g.mode, converter), RC_SUCCESS);
        }
        const size_t rowBytes = static_cast<size_t>(target.bytesPerLine);
        const size_t placedBytes = std::max(rowBytes, static_cast<size_t>(g.width) * g.stride);
        const size_t keep = converted ? static_cast<size_t>(g.width) * std::max(3, (g.bitsPerPixel + 7) / 8) : rowBytes;
        bool same = true;
        for (int32_t r = 0; r < g.height && same; ++r) {
            Bytes expected = placedRow(g, planes, r, placedBytes);
            expected = converted ? convertedRow(g, expected, converter, keep)
                                 : Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(keep));
            Bytes got(out.rows[r].bytes.begin(), out.rows[r].bytes.begin() + static_cast<std::ptrdiff_t>(keep));
            EXPECT_EQ(got, expected) << "row " << r;
            same = got == expected;
        }
        if (converted) pxpsd::releaseConverter(converter);

        if (g.mode == 2) {
            const Bytes file = readFile(corpusPath(name));
            const auto& first4 = entry["references"]["palette_rgb_first4"];
            ASSERT_EQ(out.atFirstRow.palette.size(), 256u);
            for (size_t k = 0; k < 256; ++k) {
                const PaletteEntry& e = out.atFirstRow.palette[k];
                EXPECT_EQ(e.red, file[30 + k]);
                EXPECT_EQ(e.green, file[30 + 256 + k]);
                EXPECT_EQ(e.blue, file[30 + 512 + k]);
                if (k < first4.size()) {
                    EXPECT_EQ(e.red, first4[k][0].get<int>());
                    EXPECT_EQ(e.green, first4[k][1].get<int>());
                    EXPECT_EQ(e.blue, first4[k][2].get<int>());
                }
            }
        }
        exact += same;
    }
    std::cout << "[ corpus   ] composite load: " << checked << " files checked, " << exact
              << " exact; bits per pixel from the file information for " << bppFromInfo << "\n";
    EXPECT_EQ(exact, checked);
    EXPECT_GT(checked, 0);
}

}  // namespace

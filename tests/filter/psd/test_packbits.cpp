// Run-length row decoding: run semantics, rows cut short on either side, and
// every pixel stride writing only its own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "psd/packbits.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct UnpackCase {
    const char* name;
    Bytes packed;
    size_t count;
    Bytes expected;  // the bytes produced; fewer than count when the input ends early
};

const UnpackCase kCases[] = {
    {"header 128 repeats 129 times", {0x80, 0x41}, 129, Bytes(129, 0x41)},
    {"header 128 cut by the row end", {0x80, 0x41}, 5, Bytes(5, 0x41)},
    {"literal of three", {0x02, 0x41, 0x42, 0x43}, 3, {0x41, 0x42, 0x43}},
    {"repeat of three", {0xFE, 0x07}, 3, {7, 7, 7}},
    {"repeat of eight cut to four", {0xF9, 0x00}, 4, {0, 0, 0, 0}},
    {"bytes after a full row ignored", {0x00, 0x01, 0x00, 0x02}, 1, {1}},
    {"literal cut by the end of input", {0x03, 0x05, 0x06}, 4, {5, 6}},
    {"repeat without its value", {0x01, 0x09, 0x0A, 0xFE}, 5, {9, 10}},
    {"empty input", {}, 3, {}},
    {"mixed packets", {0x01, 1, 2, 0xFD, 3, 0x00, 4}, 7, {1, 2, 3, 3, 3, 3, 4}},
};

TEST(UnpackRow, RunsAndShortRows) {
    for (const UnpackCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.count + 1, 0xEE);
        size_t produced = pxpsd::unpackRow(c.packed.data(), c.packed.size(), out.data(), 1, c.count);
        ASSERT_EQ(produced, c.expected.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(produced)), c.expected);
        for (size_t k = produced; k < out.size(); ++k) EXPECT_EQ(out[k], 0xEE) << "byte " << k;
    }
}

TEST(UnpackRow, EveryStrideWritesOnlyItsOwnBytes) {
    const Bytes packed = {0x02, 10, 11, 12, 0xFB, 13, 0x00, 14, 0x80, 15};
    const size_t count = 20;
    for (size_t step = 1; step <= 7; ++step) {
        SCOPED_TRACE(step);
        Bytes out(count * step + 3, 0xEE);
        ASSERT_EQ(pxpsd::unpackRow(packed.data(), packed.size(), out.data(), step, count), count);
        for (size_t j = 0; j < out.size(); ++j) {
            uint8_t want = 0xEE;
            if (j % step == 0 && j / step < count) {
                size_t k = j / step;
                want = k < 3 ? static_cast<uint8_t>(10 + k) : k < 9 ? 13 : k == 9 ? 14 : 15;
            }
            EXPECT_EQ(out[j], want) << "byte " << j;
        }
    }
}

// Rows long enough for the wide stores of the interleaved strides, ending
// in a repeat or a literal of sixteen: the buffer ends at the row's last
// sample, so a store past it is caught, and the bytes of the other planes
// must come through unchanged.
TEST(UnpackRow, LongRowsAtEveryStrideStayInTheirBytes) {
    for (bool literalTail : {false, true}) {
        Bytes packed = {0x7E};
        for (int k = 0; k < 127; ++k) packed.push_back(static_cast<uint8_t>(k * 7));
        packed.insert(packed.end(), {0x81, 0x33, 0x27});
        for (int k = 0; k < 40; ++k) packed.push_back(static_cast<uint8_t>(200 - k));
        if (literalTail) {
            packed.push_back(0x0F);
            for (int k = 0; k < 16; ++k) packed.push_back(static_cast<uint8_t>(0x60 + k));
        } else {
            packed.insert(packed.end(), {0xF1, 0x44});
        }
        const size_t count = 127 + 128 + 40 + 16;
        auto sample = [&](size_t k) -> uint8_t {
            if (k < 127) return static_cast<uint8_t>(k * 7);
            if (k < 255) return 0x33;
            if (k < 295) return static_cast<uint8_t>(200 - (k - 255));
            return literalTail ? static_cast<uint8_t>(0x60 + (k - 295)) : 0x44;
        };
        for (size_t step = 1; step <= 7; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step << (literalTail ? ", literal tail" : ", repeat tail"));
            Bytes out((count - 1) * step + 1, 0xEE);
            ASSERT_EQ(pxpsd::unpackRow(packed.data(), packed.size(), out.data(), step, count), count);
            for (size_t j = 0; j < out.size(); ++j) {
                const uint8_t want = j % step == 0 ? sample(j / step) : 0xEE;
                ASSERT_EQ(out[j], want) << "byte " << j;
            }
        }
    }
}

// The plain reading of the packets, one byte at a time.
Bytes referenceUnpack(const Bytes& packed, size_t count) {
    Bytes out;
    for (size_t in = 0; in < packed.size() && out.size() < count;) {
        const unsigned h = packed[in++];
        if (h < 128) {
            for (unsigned k = 0; k <= h && in < packed.size() && out.size() < count; ++k) out.push_back(packed[in++]);
            continue;
        }
        if (in == packed.size()) break;
        const uint8_t v = packed[in++];
        for (unsigned k = 0; k < 257 - h && out.size() < count; ++k) out.push_back(v);
    }
    return out;
}

// Rows of many kilobytes in packets of every length, literal and repeat:
// packets cross the boundaries of the decoder's chunks, the row ends inside
// a packet, the packed bytes end inside a literal. Both buffers end exactly
// where the data does, so a block copy reaching past either is caught.
TEST(UnpackRow, LongMixedRowsMatchTheByteByByteReading) {
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 16; };
    Bytes packed;
    size_t total = 0;
    while (total < 13000) {
        const size_t n = next() % 3 == 0 ? 1 + next() % 128 : 1 + next() % 8;
        if (next() % 2) {
            packed.push_back(static_cast<uint8_t>(n - 1));
            for (size_t k = 0; k < n; ++k) packed.push_back(static_cast<uint8_t>(next()));
        } else {
            packed.push_back(static_cast<uint8_t>(257 - std::max<size_t>(n, 2)));
            packed.push_back(static_cast<uint8_t>(next()));
        }
        total = referenceUnpack(packed, SIZE_MAX).size();
    }
    struct Case {
        const char* name;
        size_t packedBytes;
        size_t count;
    };
    const Case cases[] = {
        {"row ends inside the data", packed.size(), total - 77},
        {"row and data end together", packed.size(), total},
        {"data ends before the row", packed.size() - 3, total},
    };
    for (const Case& c : cases) {
        const Bytes in(packed.begin(), packed.begin() + static_cast<long>(c.packedBytes));
        const Bytes want = referenceUnpack(in, c.count);
        for (size_t step : {size_t{1}, size_t{3}, size_t{4}, size_t{5}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", step " << step);
            Bytes out((c.count - 1) * step + 1, 0xEE);
            ASSERT_EQ(pxpsd::unpackRow(in.data(), in.size(), out.data(), step, c.count), want.size());
            for (size_t j = 0; j < out.size(); ++j) {
                const size_t k = j / step;
                if (j % step == 0 && k >= want.size()) continue;  // a short row's tail is unspecified
                ASSERT_EQ(out[j], j % step == 0 ? want[k] : 0xEE) << "byte " << j;
            }
        }
    }
}

// A plain plane row placed at every stride, long enough for the wide
// stores, into a buffer that ends at its last sample.
TEST(ScatterRow, PlacesOnlyItsOwnBytes) {
    for (size_t n : {size_t{1}, size_t{16}, size_t{17}, size_t{32}, size_t{40}}) {
        Bytes src(n);
        for (size_t k = 0; k < n; ++k) src[k] = static_cast<uint8_t>(3 * k + 1);
        for (size_t step = 1; step <= 7; ++step) {
            SCOPED_TRACE(testing::Message() << n << " samples, step " << step);
            Bytes out((n - 1) * step + 1, 0xEE);
            pxpsd::scatterRow(src.data(), n, out.data(), step);
            for (size_t j = 0; j < out.size(); ++j) {
                ASSERT_EQ(out[j], j % step == 0 ? src[j / step] : 0xEE) << "byte " << j;
            }
        }
    }
}

}  // namespace

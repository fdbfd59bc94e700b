// Run-length row decoding: run semantics, rows cut short on either side, and
// every pixel stride writing only its own bytes.
#include <gtest/gtest.h>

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

}  // namespace

// The run-length coders on their own. Byte 0 picks the decoder's step (1 to
// 6) and byte 1 the row length; the rest is the input.
//   - unpackRow decodes the input as packed bytes into a buffer of exactly
//     (count - 1) * step + 1 bytes: the sanitizer sees any write past it;
//     it must report at most count bytes and read no byte past the input.
//   - packRow packs the input into a buffer of exactly packedRowBound(n)
//     bytes; the packed size must stay within the bound and its headers
//     within the ones the writer uses, and unpackRow of the result must give
//     the input back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psd/packbits.h"
#include "save/encoder.h"

namespace {

void decode(const uint8_t* src, size_t size, size_t step, size_t count) {
    if (count == 0) return;
    const size_t span = (count - 1) * step + 1;
    std::vector<uint8_t> packed(src, src + size);  // exact size: reads past it show
    std::vector<uint8_t> out(span, 0xA5);
    const size_t produced = pxpsd::unpackRow(packed.data(), packed.size(), out.data(), step, count);
    if (produced > count) std::abort();
    // Bytes between the strided positions are never written.
    for (size_t i = 0; i < span; ++i)
        if (i % step != 0 && out[i] != 0xA5) std::abort();
}

void roundTrip(const uint8_t* row, size_t size) {
    const int32_t n = static_cast<int32_t>(size);
    std::vector<uint8_t> input(row, row + size);
    std::vector<uint8_t> packed(static_cast<size_t>(pxpsd::packedRowBound(n)) + (n == 0 ? 1 : 0));
    const int32_t packedSize = pxpsd::packRow(input.data(), n, packed.data());
    if (packedSize < 0 || packedSize > pxpsd::packedRowBound(n)) std::abort();
    for (int32_t i = 0; i < packedSize;) {
        const uint8_t h = packed[static_cast<size_t>(i)];
        if (h == 127 || h == 128 || h == 129 || h == 255) std::abort();
        i += h < 128 ? h + 2 : 2;
        if (i > packedSize) std::abort();
    }
    std::vector<uint8_t> back(size + 1, 0);
    const size_t produced = pxpsd::unpackRow(packed.data(), static_cast<size_t>(packedSize), back.data(), 1, size);
    if (produced != size || (size && std::memcmp(back.data(), input.data(), size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t step = 1 + data[0] % 6;
    // Up to about 9400 bytes: rows span several of the decoder's chunks.
    const size_t count = data[1] * 37u + (data[0] >> 3);
    decode(data + 2, size - 2, step, count);
    roundTrip(data + 2, size - 2);
    return 0;
}

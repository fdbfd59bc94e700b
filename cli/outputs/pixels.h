// Sample arithmetic on decoded rows, between the module and the writers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pxcli {

// A transparent document's merged colour is stored blended with white
// (stored = c * a + white * (1 - a)); this un-blends it in place:
// c = (stored - white * (1 - a)) / a, rounded and clamped, 0 where a = 0.
// Pixels are `channels` interleaved samples, the alpha last; 16-bit samples
// are big-endian.
void unmatteRow(uint8_t* row, size_t width, int channels, int sampleBits);

// 16-bit big-endian samples to 8 bits, rounded (v * 255 / 65535).
void reduceTo8(const uint8_t* in, uint8_t* out, size_t samples);

}  // namespace pxcli

// One channel's bytes out of a row of interleaved samples: the plane rows a
// PSD stores, taken from the host's pixel rows.
#pragma once

#include <cstdint>

namespace pxpsd {

// dst[k] = src[k * stride + channel] for k < count. dst may be src (the
// channel brought to the front in place): every byte is read before the
// bytes at and after its destination are written.
void gatherChannel(const uint8_t* src, int32_t stride, int32_t channel, int32_t count, uint8_t* dst);

}  // namespace pxpsd

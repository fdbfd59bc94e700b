// PackBits (run-length) decoding of one row, shared by the composite and
// layer readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pxpsd {

namespace detail {

// Step is a template argument so that the common pixel strides (1 to 4)
// compile to plain strided stores and, at step 1, to memcpy and memset.
template <size_t Step>
inline size_t unpackRowAtStep(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step,
                              size_t count) {
    const size_t s = Step ? Step : step;
    size_t in = 0;
    size_t out = 0;
    while (out < count && in < srcLength) {
        const unsigned h = src[in++];
        if (h < 128) {
            size_t n = h + 1u;
            if (n > srcLength - in) n = srcLength - in;
            if (n > count - out) n = count - out;
            if (s == 1) {
                std::memcpy(dst + out, src + in, n);
            } else {
                uint8_t* d = dst + out * s;
                for (size_t k = 0; k < n; ++k) d[k * s] = src[in + k];
            }
            in += h + 1u;  // a literal cut by the row end still consumes its bytes
            out += n;
        } else {
            if (in >= srcLength) break;
            const uint8_t value = src[in++];
            size_t n = 257u - h;
            if (n > count - out) n = count - out;
            if (s == 1) {
                std::memset(dst + out, value, n);
            } else {
                uint8_t* d = dst + out * s;
                for (size_t k = 0; k < n; ++k) d[k * s] = value;
            }
            out += n;
        }
    }
    return out;
}

}  // namespace detail

// Unpacks src[0..srcLength) until `count` bytes are produced, writing byte j
// to dst[j * step]. A run is cut to what the row still lacks; bytes left over
// are ignored; header 128 repeats the next byte 129 times. Never reads past
// srcLength. Returns the number of bytes produced: less than count when the
// packed bytes end early (the rest of the row is left unchanged).
inline size_t unpackRow(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step,
                        size_t count) {
    switch (step) {
        case 1: return detail::unpackRowAtStep<1>(src, srcLength, dst, step, count);
        case 2: return detail::unpackRowAtStep<2>(src, srcLength, dst, step, count);
        case 3: return detail::unpackRowAtStep<3>(src, srcLength, dst, step, count);
        case 4: return detail::unpackRowAtStep<4>(src, srcLength, dst, step, count);
        default: return detail::unpackRowAtStep<0>(src, srcLength, dst, step, count);
    }
}

}  // namespace pxpsd

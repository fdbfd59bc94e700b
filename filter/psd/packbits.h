// PackBits (run-length) decoding of one row, shared by the composite and
// layer readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pxpsd {

// Unpacks src[0..srcLength) until `count` bytes are produced, writing byte j
// to dst[j * step]. A run is cut to what the row still lacks; bytes left over
// are ignored; header 128 repeats the next byte 129 times. Never reads past
// srcLength. Returns the number of bytes produced: less than count when the
// packed bytes end early (the rest of the row is left unchanged).
inline size_t unpackRow(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step,
                        size_t count) {
    size_t in = 0;
    size_t out = 0;
    while (out < count && in < srcLength) {
        unsigned h = src[in++];
        if (h < 128) {
            size_t n = h + 1u;
            if (n > srcLength - in) n = srcLength - in;
            if (n > count - out) n = count - out;
            if (step == 1) {
                for (size_t k = 0; k < n; ++k) dst[out + k] = src[in + k];
            } else {
                for (size_t k = 0; k < n; ++k) dst[(out + k) * step] = src[in + k];
            }
            in += h + 1u;  // a literal cut by the row end still consumes its bytes
            out += n;
        } else {
            if (in >= srcLength) break;
            uint8_t value = src[in++];
            size_t n = 257u - h;
            if (n > count - out) n = count - out;
            for (size_t k = 0; k < n; ++k) dst[(out + k) * step] = value;
            out += n;
        }
    }
    return out;
}

}  // namespace pxpsd

// Stored layer samples (big-endian, 1, 2 or 4 bytes a sample) in the forms
// hosts take. 32-bit documents hold linear-light floats: their colour
// reaches 8 and 16 bits through the sRGB transfer curve, as the documents'
// own previews show; transparency and masks are coverage and are scaled
// as they are.
#pragma once

#include <cstdint>

namespace pxpsd {

float loadF32(const uint8_t* p);

// Clipped to [0, 1]; NaN becomes 0, infinities the nearer end.
float clipUnit(float v);
// The sRGB transfer of a clipped linear value.
float encodeSrgb(float linear);

// A float sample at 8 or 16 bits: colour through the transfer curve,
// coverage scaled; both rounded to nearest.
uint8_t floatToByte(float v, bool colour);
uint16_t floatToWord(float v, bool colour);

// Reduces a stored row of `samples` samples in place to one byte each: 16
// bits keep the high byte, as the composite does; floats as floatToByte.
void narrowRow(uint8_t* row, int64_t samples, int32_t sampleBytes, bool colour);

}  // namespace pxpsd

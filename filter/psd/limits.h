// Every bound the module sets on what a file may ask of it, in one place,
// each with the reason it is there. Sizes the format itself fixes (a
// field's width, a side of 30,000 or 300,000 pixels) are in layout.h; here
// are the module's own choices, which keep a hostile file from costing
// unbounded memory or time.
#pragma once

#include <cstdint>
#include <limits>

namespace pxpsd::limits {

// ---- The file and its sections ----------------------------------------

// ---- The composite image ------------------------------------------------

// ---- Layer records and channels -----------------------------------------

// A side of a layer's or a mask's rectangle: the kernel's bitmap fields are
// 32-bit, so a longer side could not be given a plane or a row.
inline constexpr int64_t kMaxLayerSide = std::numeric_limits<int32_t>::max();

// No deflate stream inflates more than about 1032 bytes a byte; a ZIP
// channel claiming more than this (and a little slack for a tiny stream) is
// refused before its plane is made.
inline constexpr uint64_t kMaxInflateRatio = 1040;
inline constexpr uint64_t kInflateSlack = 1024;

// A stored channel length: no file holds 4 EiB, and sums of such lengths
// must stay far from wrapping 64 bits.
inline constexpr uint64_t kMaxChannelLength = uint64_t{1} << 62;

// Where channel data may be placed by their lengths: a quarter of the
// 64-bit range, so that a position plus a row's bytes cannot wrap.
inline constexpr int64_t kMostChannelDataEnd = std::numeric_limits<int64_t>::max() / 4;

// ---- Rendering ----------------------------------------------------------

// ---- Saving ---------------------------------------------------------------

}  // namespace pxpsd::limits

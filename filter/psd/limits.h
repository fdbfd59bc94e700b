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

// ---- Rendering ----------------------------------------------------------

// ---- Saving ---------------------------------------------------------------

// Layers in one save: readers take the stored count as signed 16 bits.
inline constexpr int32_t kMaxLayerCount = std::numeric_limits<int16_t>::max();
// Pixels per inch a save stores: the integer half of a 16.16 value.
inline constexpr int32_t kMaxResolution = 65535;
// An embedded colour profile: far beyond any real one, and a host that
// hands more has handed a wrong size.
inline constexpr uint32_t kMaxProfileBytes = 64u << 20;
// A layer name kept from UTF-8 text (cut at a character): a reader's
// description record holds this much whole.
inline constexpr int32_t kMaxNameBytes = 1023;
// A whole classic layer name as multi-byte text: at most 3 bytes for each
// of its 260 UTF-16 units (a surrogate pair, two units, becomes 4 bytes).
inline constexpr int32_t kMaxConvertedNameBytes = 3 * 260;

}  // namespace pxpsd::limits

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

}  // namespace pxpsd::limits

// Runs the module's entry points the way a careful host does and checks what
// a host can see of each call: a result code, rows in order and never after a
// failure, and every block, file and bitmap given back. A call that breaks
// one of these rules reports it in `problem`.
#pragma once

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace robust {

// The codes of the result table (RC_FAILURE included).
bool knownResult(int32_t rc);

// A host's own failure, returned by the row callback on its stop row.
inline constexpr int32_t kHostStop = -4242;

struct Outcome {
    int32_t result = 0;
    int32_t rows = 0;     // rows the callback received
    std::string problem;  // empty when the call kept every rule
    FileInfo info{};      // fltInfo only
    bool ok() const { return problem.empty(); }
};

// A target record as the kernel sets one up.
BitmapHandle target(int32_t width, int32_t height, int32_t bitsPerPixel);

// The form an fltInfo outcome reports, when it is loadable at a sane cost
// (at most 4096 of its rows); else a small one.
BitmapHandle reportedForm(const Outcome& info);

// fltInfo on a handle the harness opens (read-only, so that a test file view
// applies) and closes; with a layer index, as a layer request.
Outcome info(const std::string& path, std::optional<int32_t> layer = std::nullopt);
// fltLoad of the composite into this form; the callback stops the load on
// stopRow (-1: never) with kHostStop.
Outcome loadComposite(const std::string& path, const BitmapHandle& form, int32_t stopRow = -1);
// fltLoad of one layer into this form, with a transparency bitmap to fill.
Outcome loadLayer(const std::string& path, const BitmapHandle& form, int32_t index, int32_t stopRow = -1);

// What everyEntryPoint runs.
struct Plan {
    bool otherForms = false;  // the composite at other depths and widths too
    int32_t maxLayers = 3;    // layers loaded (the first ones, and the last)
};

// fltInfo (composite, first, last and a missing layer), fltLoad of the
// composite at the form fltInfo reports (or a small one when it refuses the
// file or the form is huge) and fltLoad of layers. Returns the first
// problem, "" when every call was clean; counts the calls made.
std::string everyEntryPoint(const std::string& path, const Plan& plan, int64_t& calls);

}  // namespace robust

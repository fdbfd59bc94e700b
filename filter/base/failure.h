// Why the module refused: the code that refuses a file for one of the
// module's limits, or for a kind of document it does not read, records a
// short text naming it, and the host asks for it afterwards (pxLastFailure).
// A result code alone cannot tell "too wide for version 2" from "not a
// version this module reads".
//
//     if (h.columns > limit) return refuse(RC_BAD_FORMAT, "a side beyond the 300,000 pixels of version 2");
//
// The text must be a string literal (it is kept, not copied). The record is
// per thread and belongs to the thread's current entry-point call.
#pragma once

#include <cstdint>

namespace pxpsd {

// Records `why` for this thread's call and returns `code`.
int32_t refuse(int32_t code, const char* why);

// For the entry points: a call starts with no reason recorded ...
void forgetFailure();
// ... and a reason recorded for a code other than the one the call returns
// (a refusal the caller recovered from or replaced) is dropped.
int32_t settleFailure(int32_t rc);

// The code and text recorded for this thread; RC_SUCCESS and "" when none.
int32_t failureCode();
const char* failureText();

// A worker's refusal belongs to the call its result ends, on another
// thread: the worker takes the text recorded for the code it hands back
// (nullptr when none), and the calling thread records it again as it
// returns that code.
const char* failureTextFor(int32_t code);
int32_t refuseCarried(int32_t code, const char* why);

}  // namespace pxpsd

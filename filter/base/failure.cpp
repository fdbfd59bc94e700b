#include "base/failure.h"

#include <px/results.h>

namespace pxpsd {

namespace {

// Literals only, so nothing is owned and a thread's exit frees nothing.
thread_local int32_t tCode = RC_SUCCESS;
thread_local const char* tText = "";

}  // namespace

int32_t refuse(int32_t code, const char* why) {
    tCode = code;
    tText = why != nullptr ? why : "";
    return code;
}

void forgetFailure() { refuse(RC_SUCCESS, ""); }

int32_t settleFailure(int32_t rc) {
    if (rc != tCode) forgetFailure();
    return rc;
}

int32_t failureCode() { return tCode; }

const char* failureText() { return tText; }

const char* failureTextFor(int32_t code) { return code != RC_SUCCESS && code == tCode ? tText : nullptr; }

int32_t refuseCarried(int32_t code, const char* why) { return why != nullptr ? refuse(code, why) : code; }

}  // namespace pxpsd

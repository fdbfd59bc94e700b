// The command's callbacks run inside the module's calls, and nothing may
// unwind into the module.
#pragma once

#include "support/failure.h"

#include <px/results.h>

#include <cstdint>
#include <exception>

namespace pxcli {

// Runs a callback's work. A failure is kept in `error`, for the command to
// throw again once the module has returned, and the module gets the
// failure's result: never 1 or above, which it would take for success.
template <typename Work>
int32_t guardedCallback(std::exception_ptr& error, Work&& work) noexcept {
    try {
        work();
        return RC_SUCCESS;
    } catch (const Failure& f) {
        error = std::current_exception();
        return f.code() < RC_SUCCESS ? f.code() : RC_FAILURE;
    } catch (...) {
        error = std::current_exception();
        return RC_FAILURE;
    }
}

}  // namespace pxcli

// What the Python host takes from the kernel: the PSD module, loaded once
// for the process, and failures that become pxpsd.Error on the Python side.
#pragma once

#include <px/kernel.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pxpy {

// A failure of the kernel or the module: the one line the user reads
// ("FILE: what: the code's text") and the result code behind it.
class HostError : public std::runtime_error {
public:
    HostError(const std::string& line, int32_t code) : std::runtime_error(line), code_(code) {}
    int32_t code() const { return code_; }

private:
    int32_t code_;
};

// Throws a HostError for subject ("FILE: what: text of the code").
[[noreturn]] void fail(const std::string& subject, const std::string& what, int32_t code);

// "RC_READ_FAILED", or the number when the value is not a known code.
std::string resultName(int32_t code);

// The module's extension entry points, every one present; loaded on first
// use and kept for the life of the process (documents and arrays outlive any
// point where unloading would be safe). Throws HostError when the module
// cannot be loaded or lacks an entry point.
const KrnFilterExtensions& extensions();
// PX_CAN_* bits of the loaded module.
uint32_t capabilities();

}  // namespace pxpy

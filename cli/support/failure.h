// How the command reports trouble: a failure names the file it concerns, says
// what went wrong and carries the result code that ends up in the message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pxcli {

class Failure : public std::runtime_error {
public:
    Failure(std::string subject, const std::string& what, int32_t code)
        : std::runtime_error(what), subject_(std::move(subject)), code_(code) {}
    const std::string& subject() const { return subject_; }
    int32_t code() const { return code_; }

private:
    std::string subject_;
    int32_t code_;
};

// A command line the command cannot act on (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "RC_READ_FAILED", or the number when the value is not a known code.
std::string resultName(int32_t code);
// The kernel's text for the code.
std::string resultText(int32_t code);
// The module's own words for why this thread's last call into it refused
// with `code` (a limit it named, pxLastFailure); "" when it gave none.
std::string moduleFailureText(int32_t code);
// The module's words for a refusal when it gave some, else the kernel's.
std::string refusedText(int32_t code);

// The one line on stderr: "pxpsd: FILE: what (RC_NAME)".
void printFailure(const Failure& failure);
void printWarning(const std::string& subject, const std::string& what);

}  // namespace pxcli

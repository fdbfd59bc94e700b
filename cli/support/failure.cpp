#include "failure.h"

#include "progress.h"

#include <px/results.h>

#include <cstdio>

namespace pxcli {

std::string resultName(int32_t code) {
    const char* name = pxResultName(code);
    return name ? std::string(name) : std::to_string(code);
}

std::string resultText(int32_t code) { return pxResultText(code); }

void printFailure(const Failure& failure) {
    breakProgressLine();
    std::fprintf(stderr, "pxpsd: %s: %s (%s)\n", failure.subject().c_str(), failure.what(),
                 resultName(failure.code()).c_str());
}

void printWarning(const std::string& subject, const std::string& what) {
    breakProgressLine();
    std::fprintf(stderr, "pxpsd: warning: %s: %s\n", subject.c_str(), what.c_str());
}

}  // namespace pxcli

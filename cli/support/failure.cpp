/*
 * Turns result codes into words and prints failures and warnings on stderr. refusedText asks
 * moduleFailureText first and falls back to the kernel's text when that is empty. printFailure and
 * printWarning both call breakProgressLine before writing.
 */
#include "failure.h"

#include "progress.h"

#include <px/extension.h>
#include <px/kernel.h>
#include <px/results.h>

#include <cstdio>
#include <cstring>

namespace pxcli {

std::string resultName(int32_t code) {
    const char* name = pxResultName(code);
    return name ? std::string(name) : std::to_string(code);
}

std::string resultText(int32_t code) { return pxResultText(code); }

// The module the command already holds: loading it again only counts one
// more user of the same library, whose per-thread record is the one asked.
std::string moduleFailureText(int32_t code) {
    KrnFilterModule module{};
    if (KrnLoadFilterModule(nullptr, &module) != RC_SUCCESS) return "";
    std::string text;
    KrnFilterExtensions extensions{};
    extensions.structSize = sizeof extensions;
    PxExtensionInfo info{};
    info.structSize = sizeof info;
    PxFailure failure{};
    failure.structSize = sizeof failure;
    // Order matters: the resolve must succeed before extensionInfo is called, and the capability
    // bit and the pointer are checked before lastFailure is. The code comparison drops a record
    // left by a different failure, so its words are not attached to this one.
    if (KrnResolveFilterExtensions(&module, &extensions) == RC_SUCCESS &&
        extensions.extensionInfo(&info) == RC_SUCCESS && (info.capabilities & PX_CAN_FAILURE_TEXT) != 0 &&
        extensions.lastFailure != nullptr && extensions.lastFailure(&failure) == RC_SUCCESS && failure.code == code &&
        code != RC_SUCCESS)
        text.assign(failure.text, strnlen(failure.text, sizeof failure.text));
    // Balances the load above; reached whether or not a text was found.
    KrnUnloadFilterModule(&module);
    return text;
}

std::string refusedText(int32_t code) {
    std::string named = moduleFailureText(code);
    return named.empty() ? resultText(code) : named;
}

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

/*
 * Loads the PSD module once and hands out its entry points, or the reason there are none. The
 * first call of moduleHost runs load under a once flag; later calls, from whichever thread, get
 * the same stored result, so a failed load is not tried again. refusalText turns a refused call
 * into words.
 */
#include "module_host.h"

#include <mutex>

namespace pxpixbuf {
namespace {

struct Loaded {
    KrnFilterModule module{};
    ModuleHost host;
    std::string problem;
};

// lastFailure is not asked for here, which is why refusalText tests it before calling it.
bool complete(const KrnFilterExtensions& e) {
    return e.extensionInfo && e.openDocument && e.closeDocument && e.describeDocument && e.loadPixels;
}

// The result is never freed, so pointers into it stay good; an empty problem means success.
Loaded* load() {
    auto* m = new Loaded;
    int32_t rc = KrnLoadFilterModule(nullptr, &m->module);
    if (rc != RC_SUCCESS) {
        const std::string why = KrnModuleError();
        m->problem = "cannot load the PSD module" + (why.empty() ? "" : ": " + why);
        return m;
    }
    m->host.extensions.structSize = sizeof m->host.extensions;
    rc = KrnResolveFilterExtensions(&m->module, &m->host.extensions);
    if (rc != RC_SUCCESS || !complete(m->host.extensions)) {
        m->problem = "the PSD module lacks the extension entry points";
        return m;
    }
    PxExtensionInfo info{};
    info.structSize = sizeof info;
    // When this call fails, capabilities stays 0 and refusalText falls back on the result code's
    // text.
    if (m->host.extensions.extensionInfo(&info) == RC_SUCCESS) m->host.capabilities = info.capabilities;
    return m;
}

}  // namespace

const ModuleHost* moduleHost(std::string* problem) {
    static std::once_flag once;
    static Loaded* loaded = nullptr;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded->problem.empty()) {
        *problem = loaded->problem;
        return nullptr;
    }
    return &loaded->host;
}

std::string refusalText(const ModuleHost& host, int32_t result) {
    if (host.extensions.lastFailure && (host.capabilities & PX_CAN_FAILURE_TEXT)) {
        PxFailure failure{};
        failure.structSize = sizeof failure;
        if (host.extensions.lastFailure(&failure) == RC_SUCCESS && failure.text[0] != '\0') {
            failure.text[sizeof failure.text - 1] = '\0';
            return failure.text;
        }
    }
    return pxResultText(result);
}

}  // namespace pxpixbuf

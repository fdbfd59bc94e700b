/*
 * Loads the PSD module on first use, keeps its entry points for the process and turns result codes
 * into HostError. extensions() and capabilities() both go through loaded(), which runs
 * loadModule() once and throws if the stored result is a failure.
 */
#include "host.h"

#include <mutex>

namespace pxpy {
namespace {

struct LoadedModule {
    KrnFilterModule module{};
    KrnFilterExtensions extensions{};
    uint32_t capabilities = 0;
    int32_t result = RC_SUCCESS;
    std::string problem;
};

bool complete(const KrnFilterExtensions& e) {
    return e.extensionInfo && e.openDocument && e.closeDocument && e.describeDocument && e.describeLayer &&
           e.getProfile && e.loadPixels && e.saveDocument;
}

LoadedModule loadModule() {
    LoadedModule m;
    m.result = KrnLoadFilterModule(nullptr, &m.module);
    if (m.result != RC_SUCCESS) {
        std::string why = KrnModuleError();
        m.problem = "cannot load the PSD module" + (why.empty() ? "" : ": " + why);
        return m;
    }
    m.extensions.structSize = sizeof m.extensions;
    m.result = KrnResolveFilterExtensions(&m.module, &m.extensions);
    if (m.result == RC_SUCCESS && !complete(m.extensions)) m.result = RC_UNSUPPORTED_IMAGE;
    if (m.result != RC_SUCCESS) {
        m.problem = "the PSD module lacks the extension entry points";
        return m;
    }
    PxExtensionInfo info{};
    info.structSize = sizeof info;
    // A failure here is not fatal: capabilities stays 0 and the module remains usable.
    if (m.extensions.extensionInfo(&info) == RC_SUCCESS) m.capabilities = info.capabilities;
    return m;
}

// A failed load is remembered, so later calls throw the same error without trying again. The throw
// sits outside call_once, because an exception inside would leave the flag unset and repeat the
// load. The object is never deleted, so references to it stay valid.
const LoadedModule& loaded() {
    static std::once_flag once;
    static LoadedModule* module = nullptr;
    std::call_once(once, [] { module = new LoadedModule(loadModule()); });
    if (module->result != RC_SUCCESS) fail("libpxpsd", module->problem, module->result);
    return *module;
}

}  // namespace

std::string resultName(int32_t code) {
    const char* name = pxResultName(code);
    return name ? std::string(name) : std::to_string(code);
}

void fail(const std::string& subject, const std::string& what, int32_t code) {
    throw HostError(subject + ": " + what + ": " + pxResultText(code), code);
}

const KrnFilterExtensions& extensions() { return loaded().extensions; }

uint32_t capabilities() { return loaded().capabilities; }

}  // namespace pxpy

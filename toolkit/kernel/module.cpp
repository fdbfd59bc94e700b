// Loading a filter module (libpxpsd) and resolving its entry points.
#include "kernel_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kModuleName = "libpxpsd.so";

std::mutex gErrorMutex;
char gError[512] = "";

void setError(const char* text) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    std::snprintf(gError, sizeof gError, "%s", text ? text : "");
}

// <dir>/libpxpsd.so where dir is PXPSD_MODULE_DIR, or the directory this
// library was loaded from; false when the name does not fit.
bool defaultModulePath(char* path, size_t size) {
    const char* dir = std::getenv("PXPSD_MODULE_DIR");
    if (dir && *dir) return std::snprintf(path, size, "%s/%s", dir, kModuleName) < static_cast<int>(size);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&KrnLoadFilterModule), &info) == 0 || !info.dli_fname) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    if (!slash) return std::snprintf(path, size, "%s", kModuleName) < static_cast<int>(size);
    int dirLength = static_cast<int>(slash - info.dli_fname);
    return std::snprintf(path, size, "%.*s/%s", dirLength, info.dli_fname, kModuleName) < static_cast<int>(size);
}

template <typename Fn>
bool resolve(void* handle, const char* name, Fn* out) {
    void* symbol = dlsym(handle, name);
    if (!symbol) return false;
    std::memcpy(out, &symbol, sizeof symbol);
    return true;
}

}  // namespace

extern "C" {

PX_KERNEL_API int32_t KrnLoadFilterModule(const char* path, KrnFilterModule* module) {
    if (!module) return RC_BAD_PARAMETER;
    std::memset(module, 0, sizeof *module);
    char defaultPath[4096];
    if (!path) {
        if (!defaultModulePath(defaultPath, sizeof defaultPath)) {
            setError("cannot locate the module directory");
            return RC_OPEN_FAILED;
        }
        path = defaultPath;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        setError(dlerror());
        return RC_OPEN_FAILED;
    }
    KrnFilterModule m{handle, nullptr, nullptr, nullptr, nullptr};
    if (!resolve(handle, "DllMain", &m.dllMain) || !resolve(handle, "fltInfo", &m.info) ||
        !resolve(handle, "fltLoad", &m.load) || !resolve(handle, "fltSave", &m.save)) {
        setError(dlerror());
        dlclose(handle);
        return RC_BAD_FORMAT;
    }
    m.dllMain(handle, 1, nullptr);
    *module = m;
    setError("");
    return RC_SUCCESS;
}

PX_KERNEL_API void KrnUnloadFilterModule(KrnFilterModule* module) {
    if (!module || !module->handle) return;
    if (module->dllMain) module->dllMain(module->handle, 0, nullptr);
    dlclose(module->handle);
    std::memset(module, 0, sizeof *module);
}

PX_KERNEL_API int32_t KrnResolveFilterExtensions(const KrnFilterModule* module, KrnFilterExtensions* extensions) {
    if (!module || !module->handle || !extensions || extensions->structSize < KRN_FILTER_EXTENSIONS_SIZE_V1)
        return RC_BAD_PARAMETER;
    // Filled whole here, then copied only as far as the host's table reaches.
    const uint32_t hostSize = extensions->structSize < sizeof(KrnFilterExtensions)
                                  ? extensions->structSize
                                  : static_cast<uint32_t>(sizeof(KrnFilterExtensions));
    KrnFilterExtensions e{};
    e.structSize = hostSize;
    resolve(module->handle, "pxExtensionInfo", &e.extensionInfo);
    resolve(module->handle, "pxOpenDocument", &e.openDocument);
    resolve(module->handle, "pxCloseDocument", &e.closeDocument);
    resolve(module->handle, "pxDescribeDocument", &e.describeDocument);
    resolve(module->handle, "pxDescribeLayer", &e.describeLayer);
    resolve(module->handle, "pxGetProfile", &e.getProfile);
    resolve(module->handle, "pxLoadPixels", &e.loadPixels);
    resolve(module->handle, "pxSaveDocument", &e.saveDocument);
    resolve(module->handle, "pxLastFailure", &e.lastFailure);
    std::memcpy(extensions, &e, hostSize);
    return e.extensionInfo ? RC_SUCCESS : RC_UNSUPPORTED_IMAGE;
}

// The text stays valid until the next load from any thread.
PX_KERNEL_API const char* KrnModuleError(void) { return gError; }

}  // extern "C"

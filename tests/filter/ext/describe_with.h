// One description through a module loaded for it: the hosts of two
// interface versions (test_appended_module.cpp, appended/) share it, each
// compiling it against its own px/extension.h.
#pragma once

#include <px/extension.h>
#include <px/kernel.h>

#include <string>

namespace pxtest {

// Opens `path` with the module at modulePath (NULL: the one every host
// loads) and describes it into `info`, which the caller has sized and
// filled as its host would.
inline int32_t describeWith(const char* modulePath, const std::string& path, PxDocumentInfo& info) {
    KrnFilterModule module{};
    if (KrnLoadFilterModule(modulePath, &module) != RC_SUCCESS) return RC_OPEN_FAILED;
    KrnFilterExtensions ext{};
    ext.structSize = sizeof ext;
    int32_t rc = KrnResolveFilterExtensions(&module, &ext);
    PxOpenRequest request{};
    request.structSize = sizeof request;
    request.fileName = path.c_str();
    PxDocument* doc = nullptr;
    if (rc == RC_SUCCESS) rc = ext.openDocument(&request, &doc);
    if (rc == RC_SUCCESS) rc = ext.describeDocument(doc, &info);
    if (doc != nullptr) ext.closeDocument(doc);
    KrnUnloadFilterModule(&module);
    return rc;
}

}  // namespace pxtest

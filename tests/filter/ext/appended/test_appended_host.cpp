// A host built one version on (the copy of px/extension.h in which
// PxDocumentInfo has a field appended, see appended.cmake), against the
// module built with it and against today's module: the first keeps the
// host's size; today's says by the size it writes back that it knows less,
// and leaves the field it does not know as the host set it.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <string>

#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

static_assert(sizeof(PxDocumentInfo) > PX_DOCUMENT_INFO_SIZE_V1, "built against the appended copy");

constexpr int32_t kHostsValue = 0x5A5A5A5A;

int32_t describeWith(const char* modulePath, const std::string& path, PxDocumentInfo& info) {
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
    info = PxDocumentInfo{};
    info.structSize = sizeof info;
    info.appendedField = kHostsValue;
    if (rc == RC_SUCCESS) rc = ext.describeDocument(doc, &info);
    if (doc != nullptr) ext.closeDocument(doc);
    KrnUnloadFilterModule(&module);
    return rc;
}

TEST(AppendedHost, WorksWithTheModuleOfEitherRecord) {
    pxtest::PsdBuilder b;
    b.rows = 2;
    b.columns = 3;
    b.rawPlanes({Bytes(6, 1), Bytes(6, 2), Bytes(6, 3)});
    pxtest::TempFile file(b.build());
    struct Case {
        const char* module;
        std::string path;  // "": the module every host loads
        uint32_t sizeBack;
    };
    const Case cases[] = {
        {"appended", std::string(PXTEST_LIB_DIR) + "/libpxpsd_appended.so", sizeof(PxDocumentInfo)},
        {"today's", "", PX_DOCUMENT_INFO_SIZE_V1},
    };
    for (const Case& c : cases) {
        PxDocumentInfo info{};
        ASSERT_EQ(describeWith(c.path.empty() ? nullptr : c.path.c_str(), file.path(), info), RC_SUCCESS)
            << c.module << ": " << KrnModuleError();
        EXPECT_EQ(info.structSize, c.sizeBack) << c.module;
        EXPECT_EQ(info.width, 3u) << c.module;
        EXPECT_EQ(info.height, 2u) << c.module;
        EXPECT_EQ(info.colorMode, 3) << c.module;
        EXPECT_EQ(info.appendedField, kHostsValue) << c.module;
    }
}

}  // namespace

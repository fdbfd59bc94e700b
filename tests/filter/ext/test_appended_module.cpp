// A host of today's records against a module built one version on, whose
// PxDocumentInfo has a field appended (libpxpsd_appended, see
// appended.cmake): the module takes the shorter record, answers it as
// today's module does, and writes nothing past it.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <cstring>
#include <string>

#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

constexpr unsigned char kPoison = 0xAB;

struct PoisonedInfo {
    PxDocumentInfo info;
    unsigned char after[32];
};

// The description a module gives of `path` to a host of today's record.
int32_t describeWith(const char* modulePath, const std::string& path, PoisonedInfo& out) {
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
    std::memset(&out, kPoison, sizeof out);
    std::memset(&out.info, 0, sizeof out.info);
    out.info.structSize = sizeof out.info;
    if (rc == RC_SUCCESS) rc = ext.describeDocument(doc, &out.info);
    if (doc != nullptr) ext.closeDocument(doc);
    KrnUnloadFilterModule(&module);
    return rc;
}

TEST(AppendedModule, TakesTodaysShorterRecordAndWritesNothingPastIt) {
    pxtest::PsdBuilder b;
    b.rows = 2;
    b.columns = 3;
    b.resolution(300u << 16, 1, 150u << 16, 1);
    b.rawPlanes({Bytes(6, 1), Bytes(6, 2), Bytes(6, 3)});
    pxtest::TempFile file(b.build());
    PoisonedInfo appended{}, today{};
    const std::string appendedModule = std::string(PXTEST_LIB_DIR) + "/libpxpsd_appended.so";
    ASSERT_EQ(describeWith(appendedModule.c_str(), file.path(), appended), RC_SUCCESS) << KrnModuleError();
    ASSERT_EQ(describeWith(nullptr, file.path(), today), RC_SUCCESS);
    EXPECT_EQ(appended.info.structSize, sizeof(PxDocumentInfo));
    EXPECT_EQ(appended.info.width, 3u);
    EXPECT_EQ(appended.info.xResolution, 300);
    EXPECT_EQ(std::memcmp(&appended.info, &today.info, sizeof today.info), 0);
    for (unsigned char byte : appended.after) EXPECT_EQ(byte, kPoison);
}

}  // namespace

// A host of today's records against a module built one version on, whose
// PxDocumentInfo has a field appended (libpxpsd_appended, see
// appended.cmake): the module takes the shorter record, answers it as
// today's module does, and writes nothing past it.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <cstring>
#include <string>

#include "describe_with.h"
#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

constexpr unsigned char kPoison = 0xAB;

struct PoisonedInfo {
    PxDocumentInfo info;
    unsigned char after[32];
};

// Today's record, zero, with poison after it.
void prepare(PoisonedInfo& out) {
    std::memset(&out, kPoison, sizeof out);
    std::memset(&out.info, 0, sizeof out.info);
    out.info.structSize = sizeof out.info;
}

TEST(AppendedModule, TakesTodaysShorterRecordAndWritesNothingPastIt) {
    pxtest::PsdBuilder b;
    b.rows = 2;
    b.columns = 3;
    b.resolution(300u << 16, 1, 150u << 16, 1);
    b.rawPlanes({Bytes(6, 1), Bytes(6, 2), Bytes(6, 3)});
    pxtest::TempFile file(b.build());
    PoisonedInfo appended{}, today{};
    prepare(appended);
    prepare(today);
    const std::string appendedModule = std::string(PXTEST_LIB_DIR) + "/libpxpsd_appended.so";
    ASSERT_EQ(pxtest::describeWith(appendedModule.c_str(), file.path(), appended.info), RC_SUCCESS) << KrnModuleError();
    ASSERT_EQ(pxtest::describeWith(nullptr, file.path(), today.info), RC_SUCCESS);
    EXPECT_EQ(appended.info.structSize, sizeof(PxDocumentInfo));
    EXPECT_EQ(appended.info.width, 3u);
    EXPECT_EQ(appended.info.xResolution, 300);
    EXPECT_EQ(std::memcmp(&appended.info, &today.info, sizeof today.info), 0);
    for (unsigned char byte : appended.after) EXPECT_EQ(byte, kPoison);
}

}  // namespace

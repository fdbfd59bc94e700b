// A host built one version on (the copy of px/extension.h in which
// PxDocumentInfo has a field appended, see appended.cmake), against the
// module built with it and against today's module: the first keeps the
// host's size; today's says by the size it writes back that it knows less,
// and leaves the field it does not know as the host set it.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <string>

#include "../describe_with.h"
#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

static_assert(sizeof(PxDocumentInfo) > PX_DOCUMENT_INFO_SIZE_V1, "built against the appended copy");

constexpr int32_t kHostsValue = 0x5A5A5A5A;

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
        info.structSize = sizeof info;
        info.appendedField = kHostsValue;
        ASSERT_EQ(pxtest::describeWith(c.path.empty() ? nullptr : c.path.c_str(), file.path(), info), RC_SUCCESS)
            << c.module << ": " << KrnModuleError();
        EXPECT_EQ(info.structSize, c.sizeBack) << c.module;
        EXPECT_EQ(info.width, 3u) << c.module;
        EXPECT_EQ(info.height, 2u) << c.module;
        EXPECT_EQ(info.colorMode, 3) << c.module;
        EXPECT_EQ(info.appendedField, kHostsValue) << c.module;
    }
}

}  // namespace

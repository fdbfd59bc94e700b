// A document's description and its merged image as a host sees them through
// the module: extra channels told apart by the format's rules, version-2
// files described like version-1 ones.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

class DocumentComposite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module_), RC_SUCCESS) << KrnModuleError();
        ext_.structSize = sizeof ext_;
        ASSERT_EQ(KrnResolveFilterExtensions(&module_, &ext_), RC_SUCCESS);
    }
    void TearDown() override { KrnUnloadFilterModule(&module_); }

    int32_t describe(const std::string& path, PxDocumentInfo& info) {
        PxOpenRequest request{};
        request.structSize = sizeof request;
        request.fileName = path.c_str();
        PxDocument* doc = nullptr;
        int32_t rc = ext_.openDocument(&request, &doc);
        if (rc != RC_SUCCESS) return rc;
        info = PxDocumentInfo{};
        info.structSize = sizeof info;
        rc = ext_.describeDocument(doc, &info);
        ext_.closeDocument(doc);
        return rc;
    }

    KrnFilterModule module_{};
    KrnFilterExtensions ext_{};
};

std::string shared(const char* variable, const char* file) {
    const char* dir = std::getenv(variable);
    return dir && *dir ? std::string(dir) + "/" + file : std::string();
}

// An extra channel is the merged transparency only when the stored layer
// count is negative; spot channels are those resource 1077 marks so.
TEST_F(DocumentComposite, ExtraChannelsByTheFormatsRules) {
    struct Case {
        const char* variable;
        const char* file;
        int32_t version, extra, spot, mergedAlpha;
    };
    const Case cases[] = {
        {"PXPSD_CORPUS", "psd-tools__colormodes__4x4_8bit_rgba.psd", 1, 1, 0, 0},  // a selection
        {"PXPSD_CORPUS", "psd-tools__cmyk-spot.psd", 1, 3, 3, 0},
        {"PXPSD_WILD", "psd-tools__cmyk-alpha-spot.psd", 1, 2, 1, 0},
        {"PXPSD_WILD", "psd-tools__gray0.psb", 2, 1, 0, 1},
        {"PXPSD_WILD", "psd-tools__transparentbg-gimp.psb", 2, 1, 0, 1},
    };
    int checked = 0;
    for (const Case& c : cases) {
        const std::string path = shared(c.variable, c.file);
        if (path.empty()) continue;
        SCOPED_TRACE(c.file);
        PxDocumentInfo info{};
        ASSERT_EQ(describe(path, info), RC_SUCCESS);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.extraChannels, c.extra);
        EXPECT_EQ(info.spotChannels, c.spot);
        EXPECT_EQ(info.mergedAlpha, c.mergedAlpha);
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "PXPSD_CORPUS and PXPSD_WILD not set";
}

int32_t keepRow(void* context, const PxPixelFormat* format, const void* row, uint32_t) {
    auto* rows = static_cast<std::vector<Bytes>*>(context);
    const auto* p = static_cast<const uint8_t*>(row);
    rows->emplace_back(p, p + format->rowBytes);
    return RC_SUCCESS;
}

// The composite reaches the host through the entry point with its format
// filled; a callback's failure ends the load with that result.
TEST_F(DocumentComposite, PixelsThroughTheEntryPoint) {
    pxtest::PsdBuilder b;
    b.version = 2;
    b.columns = 2;
    b.rows = 2;
    b.rlePlanes({Bytes{1, 2, 3, 4}, Bytes{5, 6, 7, 8}, Bytes{9, 10, 11, 12}});
    pxtest::TempFile file(b.build());
    PxOpenRequest open{};
    open.structSize = sizeof open;
    const std::string path = file.path();
    open.fileName = path.c_str();
    PxDocument* doc = nullptr;
    ASSERT_EQ(ext_.openDocument(&open, &doc), RC_SUCCESS);
    std::vector<Bytes> rows;
    PxPixelRequest request{};
    request.structSize = sizeof request;
    request.source = PX_SOURCE_COMPOSITE;
    request.rowCallback = keepRow;
    request.context = &rows;
    request.format.structSize = sizeof request.format;
    ASSERT_EQ(ext_.loadPixels(doc, &request), RC_SUCCESS);
    EXPECT_EQ(request.format.width, 2u);
    EXPECT_EQ(request.format.channels, 3);
    EXPECT_EQ(request.format.sampleFormat, PX_SAMPLE_U8);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (Bytes{3, 7, 11, 4, 8, 12}));

    request.rowCallback = [](void*, const PxPixelFormat*, const void*, uint32_t) { return RC_WRITE_FAILED; };
    EXPECT_EQ(ext_.loadPixels(doc, &request), RC_WRITE_FAILED);
    ext_.closeDocument(doc);
}

}  // namespace

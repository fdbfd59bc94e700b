// The extension interface as a host sees it: resolved through the kernel's
// module loader, records that carry their own size, documents opened and
// described without pixel data.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <cstddef>
#include <cstring>

#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

class Extension : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module_), RC_SUCCESS) << KrnModuleError();
        ext_.structSize = sizeof ext_;
        ASSERT_EQ(KrnResolveFilterExtensions(&module_, &ext_), RC_SUCCESS);
    }
    void TearDown() override { KrnUnloadFilterModule(&module_); }

    PxDocument* open(const std::string& path, int32_t* rc = nullptr) {
        PxOpenRequest request{};
        request.structSize = sizeof request;
        request.fileName = path.c_str();
        PxDocument* doc = nullptr;
        const int32_t result = ext_.openDocument(&request, &doc);
        if (rc) *rc = result;
        return doc;
    }

    KrnFilterModule module_{};
    KrnFilterExtensions ext_{};
};

pxtest::PsdBuilder layeredRgb() {
    pxtest::PsdBuilder b;
    b.rows = 2;
    b.columns = 3;
    b.channels = 4;
    b.resolution(300u << 16, 1, 150u << 16, 1);
    // Resource 1057 with byte 4 = 0: the merged image is a placeholder.
    b.resource(1057, Bytes{0, 0, 0, 1, 0, 0, 0, 0});
    pxtest::Layer layer;
    layer.bottom = 1;
    layer.right = 1;
    layer.channel(0, Bytes{10}).channel(1, Bytes{20}).channel(2, Bytes{30}).channel(-1, Bytes{255});
    b.layers.push_back(layer);
    b.layers.push_back(layer);
    b.layerCountOverride = -2;
    b.compression = 0;
    b.rawPlanes({Bytes(6, 1), Bytes(6, 2), Bytes(6, 3), Bytes(6, 4)});
    return b;
}

TEST_F(Extension, ModuleReportsItsVersion) {
    ASSERT_NE(ext_.extensionInfo, nullptr);
    PxExtensionInfo info{};
    info.structSize = sizeof info;
    EXPECT_EQ(ext_.extensionInfo(&info), RC_SUCCESS);
    EXPECT_EQ(info.version, PX_EXTENSION_VERSION);
}

TEST_F(Extension, DescribesTheDocumentFromHeaderResourcesAndLayerCount) {
    pxtest::TempFile file(layeredRgb().build());
    PxDocument* doc = open(file.path());
    ASSERT_NE(doc, nullptr);
    PxDocumentInfo info{};
    info.structSize = sizeof info;
    ASSERT_EQ(ext_.describeDocument(doc, &info), RC_SUCCESS);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.colorMode, 3);
    EXPECT_EQ(info.depth, 8);
    EXPECT_EQ(info.width, 3u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_EQ(info.colorChannels, 3);
    EXPECT_EQ(info.extraChannels, 1);
    EXPECT_EQ(info.storedLayerCount, -2);
    EXPECT_EQ(info.layerCount, 2);
    EXPECT_EQ(info.mergedAlpha, 1);
    EXPECT_EQ(info.mergedImage, PX_MERGED_NOT_REAL);
    EXPECT_EQ(info.compression, 0);
    EXPECT_EQ(info.xResolution, 300);
    EXPECT_EQ(info.yResolution, 150);
    EXPECT_EQ(info.profileSize, 0u);
    ext_.closeDocument(doc);
}

// The kernel's table of entry points grows by appended slots: a host whose
// table ends at the first version gets those slots and nothing past them,
// one byte shorter is refused, and today's table has the appended slot.
TEST_F(Extension, TheKernelFillsATableOnlyAsFarAsTheHostsSize) {
    unsigned char buffer[sizeof(KrnFilterExtensions) + 16];
    std::memset(buffer, 0xAB, sizeof buffer);
    auto* first = reinterpret_cast<KrnFilterExtensions*>(buffer);
    first->structSize = KRN_FILTER_EXTENSIONS_SIZE_V1;
    ASSERT_EQ(KrnResolveFilterExtensions(&module_, first), RC_SUCCESS);
    EXPECT_EQ(first->structSize, KRN_FILTER_EXTENSIONS_SIZE_V1);
    EXPECT_NE(first->saveDocument, nullptr);
    for (size_t i = KRN_FILTER_EXTENSIONS_SIZE_V1; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAB) << i;

    KrnFilterExtensions shorter{};
    shorter.structSize = KRN_FILTER_EXTENSIONS_SIZE_V1 - 1;
    EXPECT_EQ(KrnResolveFilterExtensions(&module_, &shorter), RC_BAD_PARAMETER);

    EXPECT_NE(ext_.lastFailure, nullptr);
}

// A host built against an older, shorter record gets exactly the fields it
// knows and not a byte more; a record shorter than the first version is a
// host fault.
TEST_F(Extension, WritesOnlyWithinTheHostsRecordSize) {
    pxtest::TempFile file(layeredRgb().build());
    PxDocument* doc = open(file.path());
    ASSERT_NE(doc, nullptr);
    unsigned char buffer[sizeof(PxDocumentInfo) + 16];
    std::memset(buffer, 0xAB, sizeof buffer);
    auto* info = reinterpret_cast<PxDocumentInfo*>(buffer);
    info->structSize = offsetof(PxDocumentInfo, height);
    EXPECT_EQ(ext_.describeDocument(doc, info), RC_BAD_PARAMETER);
    info->structSize = sizeof(PxDocumentInfo);
    ASSERT_EQ(ext_.describeDocument(doc, info), RC_SUCCESS);
    for (size_t i = sizeof(PxDocumentInfo); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAB) << i;
    ext_.closeDocument(doc);
}

TEST_F(Extension, OpeningFailsWithTheCauseAndHandsBackNothing) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t rc;
    };
    pxtest::PsdBuilder wrongSignature = layeredRgb();
    wrongSignature.signature = "8BPX";
    pxtest::PsdBuilder resourcePastSection = layeredRgb();
    resourcePastSection.resourcesLengthOverride = 20;
    const Case cases[] = {
        {"empty file", Bytes{}, RC_READ_FAILED},
        {"wrong signature", wrongSignature.build(), RC_BAD_FORMAT},
        {"resource past its section", resourcePastSection.build(), RC_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        pxtest::TempFile file(c.bytes);
        int32_t rc = 0;
        EXPECT_EQ(open(file.path(), &rc), nullptr) << c.what;
        EXPECT_EQ(rc, c.rc) << c.what;
    }
    int32_t rc = 0;
    EXPECT_EQ(open(pxtest::tempPath("missing"), &rc), nullptr);
    EXPECT_EQ(rc, RC_OPEN_FAILED);
}

TEST_F(Extension, HandsTheEmbeddedProfileBackByteForByte) {
    pxtest::PsdBuilder b = layeredRgb();
    const Bytes profile = {1, 2, 3, 4, 5};  // odd: the block is padded
    b.resource(1039, profile);
    pxtest::TempFile file(b.build());
    PxDocument* doc = open(file.path());
    ASSERT_NE(doc, nullptr);
    uint32_t size = 0;
    ASSERT_EQ(ext_.getProfile(doc, nullptr, 0, &size), RC_SUCCESS);
    EXPECT_EQ(size, profile.size());
    Bytes copy(size);
    ASSERT_EQ(ext_.getProfile(doc, copy.data(), size, &size), RC_SUCCESS);
    EXPECT_EQ(copy, profile);
    ext_.closeDocument(doc);
}

TEST(ExtensionThreads, KernelSettingNeverFallsBelowOne) {
    KrnSetThreadCount(0);
    EXPECT_EQ(KrnGetThreadCount(), 1);
    KrnSetThreadCount(6);
    EXPECT_EQ(KrnGetThreadCount(), 6);
    KrnSetThreadCount(1);
}

}  // namespace

// A host chooses which layer records a rendering shows: per record, as the
// file says, hidden or shown; a folder hidden hides what it holds. The
// choice is the request's alone: the document's shared tree keeps the
// file's visibility for every later call, and a host of the request's
// first version renders as the file says.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <cstring>
#include <string>
#include <vector>

#include "../render/render_doc.h"
#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

// Records bottom first: a red layer over pixel 0, a hidden green one over
// pixel 1, then a folder holding a blue layer over pixel 2. Pixel 3 is
// never covered.
Bytes chooserDocument() {
    pxtest::PsdBuilder b = pxtest::rgbCanvas(4, 1);
    b.layers.push_back(pxtest::solidLayer(0, 0, 1, 1, 255, 0, 0));
    pxtest::Layer green = pxtest::solidLayer(0, 1, 1, 2, 0, 255, 0);
    green.flags = PX_LAYER_FLAG_HIDDEN;
    b.layers.push_back(green);
    b.layers.push_back(pxtest::marker());
    b.layers.push_back(pxtest::solidLayer(0, 2, 1, 3, 0, 0, 255));
    b.layers.push_back(pxtest::folder());
    return b.build();
}
constexpr int32_t kRecords = 5;

class LayerChoice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module_), RC_SUCCESS) << KrnModuleError();
        ext_.structSize = sizeof ext_;
        ASSERT_EQ(KrnResolveFilterExtensions(&module_, &ext_), RC_SUCCESS);
        PxOpenRequest open{};
        open.structSize = sizeof open;
        open.fileName = file_.path().c_str();
        ASSERT_EQ(ext_.openDocument(&open, &doc_), RC_SUCCESS);
    }
    void TearDown() override {
        ext_.closeDocument(doc_);
        KrnUnloadFilterModule(&module_);
    }

    // Each pixel as the letter of its colour, '.' where nothing covers it;
    // empty when the load fails, its result in rc.
    std::string render(PxPixelRequest& request, int32_t& rc) {
        std::string shown;
        request.source = PX_SOURCE_RENDER;
        request.sampleFormat = PX_SAMPLE_U8;
        request.space = PX_SPACE_RGB;
        request.flags = PX_PIXELS_ALPHA;
        request.rowCallback = letters;
        request.context = &shown;
        request.format.structSize = sizeof request.format;
        rc = ext_.loadPixels(doc_, &request);
        return shown;
    }
    std::string render(const std::vector<int8_t>& choice, int32_t count, int32_t& rc) {
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.layerVisibility = choice.empty() ? nullptr : choice.data();
        request.layerVisibilityCount = count;
        return render(request, rc);
    }

    static int32_t letters(void* context, const PxPixelFormat* format, const void* row, uint32_t) {
        auto& shown = *static_cast<std::string*>(context);
        const auto* p = static_cast<const uint8_t*>(row);
        const auto step = static_cast<size_t>(format->channels);
        for (uint32_t x = 0; x < format->width; ++x, p += step) {
            if (format->hasAlpha && p[3] == 0) shown += '.';
            else if (p[0] > 128 && p[1] > 128 && p[2] > 128) shown += 'w';
            else if (p[0] > 128 && p[1] < 128 && p[2] < 128) shown += 'r';
            else if (p[1] > 128 && p[0] < 128 && p[2] < 128) shown += 'g';
            else if (p[2] > 128 && p[0] < 128 && p[1] < 128) shown += 'b';
            else shown += '?';
        }
        return RC_SUCCESS;
    }

    pxtest::TempFile file_{chooserDocument()};
    KrnFilterModule module_{};
    KrnFilterExtensions ext_{};
    PxDocument* doc_ = nullptr;
};

TEST_F(LayerChoice, TheModuleAnnouncesIt) {
    PxExtensionInfo info{};
    info.structSize = sizeof info;
    ASSERT_EQ(ext_.extensionInfo(&info), RC_SUCCESS);
    EXPECT_NE(info.capabilities & PX_CAN_CHOOSE_LAYERS, 0u);
}

// One document, one choice after another: each sees the file's tree, not
// what the choice before it asked for.
TEST_F(LayerChoice, EachRecordAsAsked) {
    constexpr int8_t S = PX_VISIBILITY_AS_STORED, H = PX_VISIBILITY_HIDDEN, V = PX_VISIBILITY_SHOWN;
    struct Case {
        const char* what;
        std::vector<int8_t> choice;
        int32_t count;
        int32_t rc;
        const char* shown;
    };
    const Case cases[] = {
        {"no choice", {}, 0, RC_SUCCESS, "r.b."},
        {"every record as stored", {S, S, S, S, S}, kRecords, RC_SUCCESS, "r.b."},
        {"a count of 0 ignores the entries", {H, V, S, H, H}, 0, RC_SUCCESS, "r.b."},
        {"hide a layer", {H, S, S, S, S}, kRecords, RC_SUCCESS, "..b."},
        {"show a hidden layer", {S, V, S, S, S}, kRecords, RC_SUCCESS, "rgb."},
        {"hide a folder", {S, S, S, S, H}, kRecords, RC_SUCCESS, "r..."},
        {"a hidden folder hides a child shown", {S, S, S, V, H}, kRecords, RC_SUCCESS, "r..."},
        {"the marker follows its folder", {S, S, H, S, S}, kRecords, RC_SUCCESS, "r.b."},
        {"hide everything", {H, H, H, H, H}, kRecords, RC_SUCCESS, "...."},
        {"again as stored", {}, 0, RC_SUCCESS, "r.b."},
        {"one entry short", {S, S, S, S}, kRecords - 1, RC_BAD_PARAMETER, ""},
        {"one entry over", {S, S, S, S, S, S}, kRecords + 1, RC_BAD_PARAMETER, ""},
        {"a negative count", {S}, -1, RC_BAD_PARAMETER, ""},
        {"a value of none of the three", {S, 2, S, S, S}, kRecords, RC_BAD_PARAMETER, ""},
        {"after a refusal, as stored", {}, 0, RC_SUCCESS, "r.b."},
    };
    for (const Case& c : cases) {
        int32_t rc = 0;
        const std::string shown = render(c.choice, c.count, rc);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(shown, c.shown) << c.what;
    }
    // The layer description still gives the file's visibility.
    PxLayerDescription green{};
    green.structSize = sizeof green;
    ASSERT_EQ(ext_.describeLayer(doc_, 1, &green), RC_SUCCESS);
    EXPECT_EQ(green.visible, 0);
}

// A host of the first version has no such fields: whatever lies past its
// record's size, here a choice hiding everything, is not read.
TEST_F(LayerChoice, AFirstVersionRequestRendersAsTheFileSays) {
    const std::vector<int8_t> hideAll(kRecords, PX_VISIBILITY_HIDDEN);
    PxPixelRequest request{};
    request.layerVisibility = hideAll.data();
    request.layerVisibilityCount = kRecords;
    request.structSize = static_cast<uint32_t>(PX_PIXEL_REQUEST_SIZE_V1);
    int32_t rc = 0;
    EXPECT_EQ(render(request, rc), "r.b.");
    EXPECT_EQ(rc, RC_SUCCESS);
    EXPECT_EQ(request.layerVisibility, hideAll.data());
    EXPECT_EQ(request.structSize, PX_PIXEL_REQUEST_SIZE_V1);

    request.structSize = sizeof request;
    EXPECT_EQ(render(request, rc), "....");
}

// Other sources take no choice: the composite stays the stored image.
TEST_F(LayerChoice, OtherSourcesIgnoreIt) {
    const std::vector<int8_t> wrong(2, PX_VISIBILITY_HIDDEN);
    PxPixelRequest request{};
    request.structSize = sizeof request;
    request.layerVisibility = wrong.data();
    request.layerVisibilityCount = 2;
    std::string shown;
    request.source = PX_SOURCE_COMPOSITE;
    request.rowCallback = letters;
    request.context = &shown;
    request.space = PX_SPACE_RGB;
    request.flags = PX_PIXELS_ALPHA;
    request.format.structSize = sizeof request.format;
    EXPECT_EQ(ext_.loadPixels(doc_, &request), RC_SUCCESS);
    EXPECT_EQ(shown, "wwww");
}

}  // namespace

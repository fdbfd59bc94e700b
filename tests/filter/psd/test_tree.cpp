// The layer tree: folders, markers, parents and visibility from the
// section dividers (on node arrays, so that each shape is one line), and
// the record fields read from a built file through the extension's
// description of each record.
#include <gtest/gtest.h>

#include <px/extension.h>

#include <string>
#include <vector>

#include "../render/render_doc.h"
#include "psd/tree.h"

namespace pxtest {
namespace {

using pxpsd::TreeNode;

// One letter per record, bottom first: m marker, f folder, h hidden
// folder, l layer, x hidden layer.
std::vector<TreeNode> nodesOf(const std::string& shape) {
    std::vector<TreeNode> nodes(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = shape[i];
        if (c == 'm') nodes[i].section = pxpsd::kSectionMarker;
        if (c == 'f' || c == 'h') nodes[i].section = pxpsd::kSectionOpenFolder;
        if (c == 'h' || c == 'x') nodes[i].flags = PX_LAYER_FLAG_HIDDEN;
    }
    EXPECT_EQ(pxpsd::linkLayerTree(nodes.data(), static_cast<int32_t>(nodes.size())), RC_SUCCESS);
    return nodes;
}

TEST(LayerTree, ParentsKindsAndVisibility) {
    struct Case {
        const char* shape;
        std::vector<int32_t> parents;
        std::vector<int32_t> visible;
    };
    const Case cases[] = {
        {"lmllf", {-1, 4, 4, 4, -1}, {1, 1, 1, 1, 1}},
        {"mmlflf", {5, 3, 3, 5, 5, -1}, {1, 1, 1, 1, 1, 1}},
        // A hidden folder hides what it holds, its marker included.
        {"mmlfxh", {5, 3, 3, 5, 5, -1}, {0, 0, 0, 0, 0, 0}},
        {"mlhll", {2, 2, -1, -1, -1}, {0, 0, 0, 1, 1}},
        // A folder without a marker holds nothing; a marker never closed
        // holds nothing either.
        {"lf", {-1, -1}, {1, 1}},
        {"ml", {-1, -1}, {1, 1}},
        {"mmlf", {-1, 3, 3, -1}, {1, 1, 1, 1}},
        // Closed twice: the second folder closes nothing.
        {"mlff", {2, 2, -1, -1}, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        const std::vector<TreeNode> nodes = nodesOf(c.shape);
        for (size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].parent, c.parents[i]) << i;
            EXPECT_EQ(nodes[i].visible, c.visible[i]) << i;
            if (c.shape[i] == 'm') {
                EXPECT_EQ(nodes[i].kind, PX_LAYER_GROUP_END);
            } else if (c.shape[i] == 'f' || c.shape[i] == 'h') {
                EXPECT_EQ(nodes[i].kind, PX_LAYER_GROUP);
            }
        }
    }
}

TEST(LayerTree, TenThousandNestedFoldersLinkWithoutRecursion) {
    const std::string shape = std::string(10000, 'm') + "l" + std::string(9999, 'f') + "h";
    const std::vector<TreeNode> nodes = nodesOf(shape);
    EXPECT_EQ(nodes[10000].parent, 10001);  // the layer sits in the innermost folder
    EXPECT_EQ(nodes[10001].parent, 10002);
    EXPECT_EQ(nodes[shape.size() - 1].parent, -1);
    EXPECT_EQ(nodes[0].parent, static_cast<int32_t>(shape.size() - 1));
    EXPECT_EQ(nodes[10000].visible, 0);  // hidden by the outermost folder
}

struct Described {
    int32_t result = 0;
    std::vector<PxLayerDescription> layers;
};

Described describeAll(const Bytes& bytes) {
    TempFile file(bytes);
    Described out;
    PxOpenRequest open{};
    open.structSize = sizeof open;
    open.fileName = file.path().c_str();
    PxDocument* document = nullptr;
    out.result = pxOpenDocument(&open, &document);
    if (out.result != 1) return out;
    for (int32_t i = 0;; ++i) {
        PxLayerDescription d{};
        d.structSize = sizeof d;
        const int32_t rc = pxDescribeLayer(document, i, &d);
        if (rc == RC_LAYER_INDEX) break;
        out.result = rc;
        if (rc != 1) break;
        out.layers.push_back(d);
    }
    pxCloseDocument(document);
    return out;
}

TEST(LayerTree, DescriptionsCarryTheRecordsFields) {
    PsdBuilder b = rgbCanvas(4, 4);
    b.layers.push_back(marker());
    Layer fill = solidLayer(0, 0, 2, 2, 1, 2, 3);
    fill.name = "";
    fill.clipping = 0;
    fill.additional = taggedBlock("SoCo", Bytes(8, 0));
    putBytes(fill.additional, taggedBlock("iOpa", Bytes{77}));
    Bytes mask;
    for (int32_t v : {1, 1, 3, 3}) putU32(mask, static_cast<uint32_t>(v));
    putU8(mask, 255);
    putU8(mask, 0x10 | PX_MASK_INVERT);
    putU8(mask, 0x01);  // parameters: the user mask's density
    putU8(mask, 128);
    fill.maskData = mask;
    b.layers.push_back(fill);
    Layer adjustment;
    adjustment.name = "Curves 1";
    adjustment.blendKey = "mul ";
    adjustment.opacity = 99;
    adjustment.clipping = 1;
    adjustment.additional = taggedBlock("curv", Bytes(8, 0));
    b.layers.push_back(adjustment);
    Layer group = folder("norm");
    group.name = "Group 1";
    group.flags = PX_LAYER_FLAG_HIDDEN;
    b.layers.push_back(group);
    const Described d = describeAll(b.build());
    ASSERT_EQ(d.result, 1);
    ASSERT_EQ(d.layers.size(), 4u);
    EXPECT_EQ(d.layers[0].kind, PX_LAYER_GROUP_END);
    EXPECT_EQ(d.layers[0].parent, 3);
    EXPECT_EQ(d.layers[1].kind, PX_LAYER_FILL);
    EXPECT_EQ(std::string(d.layers[1].kindKey, 4), "SoCo");
    EXPECT_EQ(d.layers[1].fillOpacity, 77);
    EXPECT_EQ(std::string(d.layers[1].name), "");
    EXPECT_EQ(d.layers[1].hasMask, 1);
    EXPECT_EQ(d.layers[1].maskRight, 3);
    EXPECT_EQ(d.layers[1].maskDefaultColor, 255);
    EXPECT_EQ(d.layers[1].maskFlags & PX_MASK_INVERT, PX_MASK_INVERT);
    EXPECT_EQ(d.layers[1].hasTransparency, 1);
    EXPECT_EQ(d.layers[2].kind, PX_LAYER_ADJUSTMENT);
    EXPECT_EQ(std::string(d.layers[2].kindKey, 4), "curv");
    EXPECT_EQ(std::string(d.layers[2].blendKey, 4), "mul ");
    EXPECT_EQ(d.layers[2].clipping, 1);
    EXPECT_EQ(d.layers[2].opacity, 99);
    EXPECT_EQ(std::string(d.layers[2].name), "Curves 1");
    EXPECT_EQ(d.layers[3].kind, PX_LAYER_GROUP);
    EXPECT_EQ(std::string(d.layers[3].name), "Group 1");
    for (const PxLayerDescription& l : d.layers) EXPECT_EQ(l.visible, 0) << l.index;
}

// Tagged blocks whose lengths run past the record end the walk; what came
// before them still counts.
TEST(LayerTree, BlockListThatRunsPastTheRecordKeepsWhatCameFirst) {
    PsdBuilder b = rgbCanvas(1, 1);
    Layer l = solidLayer(0, 0, 1, 1, 1, 2, 3);
    l.additional = taggedBlock("iOpa", Bytes{5});
    putText(l.additional, "8BIMlfx2");
    putU32(l.additional, 0x7FFFFFF0u);
    b.layers.push_back(l);
    const Described d = describeAll(b.build());
    ASSERT_EQ(d.result, 1);
    ASSERT_EQ(d.layers.size(), 1u);
    EXPECT_EQ(d.layers[0].fillOpacity, 5);
}

}  // namespace
}  // namespace pxtest

// The layers of the corpus's grey and RGB files, loaded, saved as layers of
// a new file and loaded again: every field and pixel the first load gave
// must come back, real names, sizes, positions and blend keys included.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>

#include <cstring>
#include <memory>

#include "corpus.h"
#include "layer_host.h"
#include "load_host.h"

namespace {

using pxtest::Bytes;

// One layer as a load gave it.
struct Loaded {
    LayerInfo info{};
    BitmapHandle transparency{};
    std::vector<Bytes> rows;
    int32_t width = 0, height = 0;
    int32_t result = 0;
};

std::unique_ptr<Loaded> loadLayer(const std::string& path, int32_t index, int32_t w, int32_t h, int32_t bpp) {
    auto l = std::make_unique<Loaded>();
    l->info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    l->info.transparency = &l->transparency;
    pxtest::LoadOptions options;
    options.layerInfo = &l->info;
    options.layerIndex = index;
    auto out = pxtest::runLoad(path, pxtest::makeTarget(w, h, bpp), options);
    KrnFreeBitmap(&out.target);
    l->result = out.result;
    l->width = w;
    l->height = h;
    for (auto& row : out.rows) l->rows.push_back(std::move(row.bytes));
    return l;
}

struct LoadedSet {
    std::vector<std::unique_ptr<Loaded>> layers;
    ~LoadedSet() {
        for (auto& l : layers) KrnFreeBitmap(&l->transparency);
    }
};

Bytes alphaOf(const Loaded& l) {
    if ((l.transparency.flags & PX_BITMAP_OWNS_STORAGE) == 0) {
        return Bytes(static_cast<size_t>(l.width) * l.height, 255);
    }
    Bytes a;
    for (int32_t y = 0; y < l.transparency.height; ++y) {
        const uint8_t* row = l.transparency.pixels + static_cast<size_t>(y) * l.transparency.bytesPerLine;
        a.insert(a.end(), row, row + l.transparency.width);
    }
    return a;
}

// A layer without a name is saved under the default name of its new index.
void expectName(const Loaded& first, const Loaded& again, size_t index) {
    std::u16string want(first.info.name);
    if (want.empty()) {
        std::string d = "MORV" + std::string(index < 10 ? "  " : index < 100 ? " " : "") + std::to_string(index);
        want.assign(d.begin(), d.end());
    }
    EXPECT_TRUE(std::u16string(again.info.name) == want) << "name";
}

void expectSameLayer(const Loaded& first, const Loaded& again, int32_t bpp) {
    EXPECT_EQ(again.result, RC_SUCCESS);
    EXPECT_EQ(again.info.left, first.info.left);
    EXPECT_EQ(again.info.top, first.info.top);
    EXPECT_EQ(again.info.opacity, first.info.opacity);
    EXPECT_EQ(again.info.clipping, first.info.clipping);
    EXPECT_EQ(std::memcmp(again.info.blendKey, first.info.blendKey, 4), 0) << "blend key";
    ASSERT_EQ(again.rows.size(), first.rows.size());
    size_t used = static_cast<size_t>(first.width) * (bpp / 8);
    for (size_t y = 0; y < first.rows.size(); ++y) {
        EXPECT_TRUE(
            std::equal(first.rows[y].begin(), first.rows[y].begin() + static_cast<long>(used), again.rows[y].begin()))
            << "row " << y;
    }
    EXPECT_EQ(alphaOf(again), alphaOf(first));
}

TEST(LayerSaveCorpus, LayersSurviveALoadSaveLoadCycle) {
    PXTEST_REQUIRE_CORPUS();
    int files = 0, layers = 0;
    for (const auto& f : pxtest::corpusFiles()) {
        int mode = f["header"]["mode"];
        if (!f.value("layers_in_scope", false) || f["header"]["depth"] != 8 || (mode != 1 && mode != 3)) continue;
        SCOPED_TRACE(f["file"].get<std::string>());
        int32_t bpp = mode == 1 ? 8 : 24;
        std::string path = pxtest::corpusPath(f["file"]);
        LoadedSet first;
        savetest::LayerSet set;
        for (const auto& rec : f["layers"]) {
            int32_t w = rec["right"].get<int32_t>() - rec["left"].get<int32_t>();
            int32_t h = rec["bottom"].get<int32_t>() - rec["top"].get<int32_t>();
            if (rec.value("expected_layer_load", "") != "RC_SUCCESS" || w <= 0 || h <= 0) continue;
            auto l = loadLayer(path, rec["index"], w, h, bpp);
            ASSERT_EQ(l->result, RC_SUCCESS) << "layer " << rec["index"];
            savetest::Bitmap bm(w, h, bpp);
            if (bpp == 8) KrnSetGrayPalette(&bm.h);
            for (int32_t y = 0; y < h; ++y)
                std::memcpy(bm.row(y), l->rows[static_cast<size_t>(y)].data(), bm.h.bytesPerLine);
            set.addBitmap(bm.h);
            set.infos.back() = l->info;
            set.infos.back().transparency = &l->transparency;
            first.layers.push_back(std::move(l));
        }
        if (first.layers.empty()) continue;
        auto s = savetest::saveLayers(set, {.width = 5, .height = 4, .bpp = bpp});
        ASSERT_EQ(s.rc, RC_SUCCESS);
        pxtest::TempFile saved(s.file, "corpus-layers");
        LoadedSet again;
        for (size_t i = 0; i < first.layers.size(); ++i) {
            SCOPED_TRACE("saved layer " + std::to_string(i));
            const Loaded& l = *first.layers[i];
            again.layers.push_back(loadLayer(saved.path(), static_cast<int32_t>(i), l.width, l.height, bpp));
            expectSameLayer(l, *again.layers.back(), bpp);
            expectName(l, *again.layers.back(), i);
        }
        ++files;
        layers += static_cast<int>(first.layers.size());
    }
    EXPECT_GT(files, 0);
    RecordProperty("files", files);
    RecordProperty("layers", layers);
}

}  // namespace

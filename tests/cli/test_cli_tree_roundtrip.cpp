// The layer tree through an export and an import, on every file of
// PXPSD_WILD with groups that the module and psd-tools read: `pxpsd layers`,
// then `save --from-layers`. psd-tools reads the written file with the tree
// it reads in the original (names, visibility, folders, user masks), and
// the export of the written file is the first export again.
#include "cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pxtest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// psd-tools' tree by record index: name, folder or not, its own and its
// shown visibility, the enclosing folder's record, and the user mask as
// psd-tools gives it (rectangle, default colour, disabled, a digest of its
// samples).
const char* const kToolsTree = R"(
import hashlib, json, logging, sys, warnings
import numpy as np
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
from psd_tools import PSDImage

def tree(path):
    psd = PSDImage.open(path)
    index = {id(r): i for i, r in enumerate(psd._record._get_layer_info().layer_records)}
    rows = {}
    for layer in psd.descendants():
        parent = None if layer.parent is psd else index[id(layer.parent._record)]
        row = {"name": layer.name, "group": layer.is_group(), "visible": layer.visible,
               "shown": layer.is_visible(), "parent": parent, "mask": None}
        m = layer.mask
        if m is not None:
            pixels = layer.numpy("mask") if m.width > 0 and m.height > 0 else None
            digest = None if pixels is None else hashlib.md5(np.asarray(pixels, np.float32).tobytes()).hexdigest()
            row["mask"] = {"bbox": list(m.bbox), "defaultColor": m.background_color, "disabled": m.disabled,
                           "pixels": digest}
        rows[str(index[id(layer._record)])] = row
    return rows

out = {}
for path in sys.argv[1:]:
    try:
        out[path] = tree(path)
    except Exception as e:
        out[path] = {"unread": str(e)}
print(json.dumps(out))
)";

std::string wildDir() {
    const char* dir = std::getenv("PXPSD_WILD");
    if (dir == nullptr || !fs::exists(fs::path(dir) / "manifest.json")) return "";
    return dir;
}

json readJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// A PNG's chunks but pHYs, which the export writes only for documents
// that state a resolution (the written one always does).
std::vector<std::string> pngChunks(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> chunks;
    size_t at = 8;
    while (at + 12 <= data.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at);
        const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        const std::string chunk = data.substr(at, 12 + length);
        if (chunk.compare(4, 4, "pHYs") != 0) chunks.push_back(chunk);
        at += 12 + length;
    }
    return chunks;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isFolder(const json& record) {
    return record.value("kind", "") == "group" || record.value("kind", "") == "group end";
}

// A record of layers.json as the written file can give it back: the kinds
// the writer has no record for come back as pixel layers of their pixels;
// of the flags only the hidden bit is the export's to keep; a folder's
// record has no pixels of its own (Photoshop stores none; psd-tools'
// broken-groups.psd has some, which are not written).
json comparable(json record) {
    if (record.contains("kind") && !isFolder(record)) {
        record["kind"] = "pixel";
        record["kindKey"] = nullptr;
    }
    if (record.contains("flags")) record["flags"] = record["flags"].get<int>() & 0x02;
    if (isFolder(record)) {
        for (const char* key : {"left", "top", "width", "height"}) record[key] = 0;
    }
    return record;
}

void expectSameExport(const std::string& first, const std::string& second) {
    const json a = readJson(first + "/layers.json"), b = readJson(second + "/layers.json");
    for (const char* key : {"width", "height", "xResolution", "yResolution"}) {
        // A document that states no resolution is written at 72 dpi.
        if (a[key].is_null() && std::strstr(key, "Resolution") != nullptr) {
            EXPECT_EQ(b[key], 72) << key;
            continue;
        }
        EXPECT_EQ(a[key], b[key]) << key;
    }
    ASSERT_EQ(a["layers"].size(), b["layers"].size());
    for (size_t i = 0; i < a["layers"].size(); ++i) {
        const json x = comparable(a["layers"][i]), y = comparable(b["layers"][i]);
        for (const auto& [key, value] : x.items())
            EXPECT_EQ(value, y.value(key, json())) << "record " << i << " " << key;
        EXPECT_EQ(x.size(), y.size()) << "record " << i;
    }
    std::vector<std::string> names = filesIn(first);
    for (const json& record : a["layers"]) {
        if (!isFolder(record)) continue;
        const std::string png = "layer-" + std::to_string(record["index"].get<int>()) + ".png";
        names.erase(std::remove(names.begin(), names.end(), png), names.end());
    }
    ASSERT_EQ(names, filesIn(second));
    for (const std::string& name : names) {
        if (fs::path(name).extension() != ".png") continue;
        EXPECT_TRUE(pngChunks(first + "/" + name) == pngChunks(second + "/" + name)) << name;
    }
}

// psd-tools' two trees; a record stored without a name comes back with
// the one the export gave it.
void expectSameTree(const json& original, const json& written, const std::string& firstExport) {
    const json records = readJson(firstExport + "/layers.json")["layers"];
    ASSERT_EQ(original.size(), written.size()) << written.dump();
    for (const auto& [index, want] : original.items()) {
        ASSERT_TRUE(written.contains(index)) << "record " << index;
        json expected = want;
        if (expected["name"] == "") expected["name"] = records[std::stoul(index)]["name"];
        EXPECT_EQ(written[index], expected) << "record " << index;
    }
}

TEST(CliTreeRoundTrip, WildFilesWithGroupsKeepTheirTree) {
    const std::string wild = wildDir();
    if (wild.empty()) GTEST_SKIP() << "PXPSD_WILD not set";
    TempDir dir;
    struct Trip {
        std::string original, written, firstExport;
    };
    std::vector<Trip> trips;
    int k = 0;
    const json manifest = readJson(wild + "/manifest.json");
    for (const json& entry : manifest["files"]) {
        if (!entry["layer_kinds"].is_object() || !entry["layer_kinds"].contains("group")) continue;
        const std::string original = fs::weakly_canonical(fs::path(wild) / entry["file"].get<std::string>()).string();
        SCOPED_TRACE(original);
        const std::string stem = dir.path(std::to_string(k++));
        // Only files the module reads whole take part.
        if (runPxpsd({"layers", original, stem + ".a"}).status != 0) continue;
        std::vector<std::string> save{"save", "--from-layers", stem + ".a", stem + ".psd"};
        if (entry["version"] == 2) save.push_back("--psb");
        const RunResult saved = runPxpsd(save);
        ASSERT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.err, "") << "nothing of the export is left out";
        const RunResult again = runPxpsd({"layers", stem + ".psd", stem + ".b"});
        ASSERT_EQ(again.status, 0) << again.err;
        expectSameExport(stem + ".a", stem + ".b");
        trips.push_back({original, stem + ".psd", stem + ".a"});
    }
    std::vector<std::string> paths;
    for (const Trip& t : trips) paths.insert(paths.end(), {t.original, t.written});
    const RunResult tools = runPython(kToolsTree, paths);
    ASSERT_EQ(tools.status, 0) << tools.err;
    const json trees = json::parse(tools.out);
    int compared = 0;
    for (const Trip& t : trips) {
        SCOPED_TRACE(t.original);
        if (trees[t.original].contains("unread")) continue;  // psd-tools does not read the original
        EXPECT_FALSE(trees[t.written].contains("unread")) << trees[t.written].dump();
        expectSameTree(trees[t.original], trees[t.written], t.firstExport);
        ++compared;
    }
    EXPECT_GT(compared, 0) << "no file with groups was read by both";
}

}  // namespace
}  // namespace pxtest

#include "layers.h"

#include "failure.h"
#include "host.h"
#include "json_writer.h"
#include "layer_load.h"
#include "load.h"
#include "png_io.h"

#include <px/results.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace pxcli {
namespace {

struct LayerEntry {
    int32_t index = 0;
    LayerPlace place;
    LayerFields fields;
    std::optional<int32_t> result;  // set when the layer could not be exported
};

void makeDirectory(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Failure(dir, "cannot create the directory: " + ec.message(), RC_CREATE_FAILED);
    if (!std::filesystem::is_directory(dir, ec)) throw Failure(dir, "is not a directory", RC_CREATE_FAILED);
}

void optionalNumber(JsonWriter& j, const char* key, const std::optional<int32_t>& v) {
    j.key(key);
    if (v) j.number(int64_t(*v));
    else j.null();
}

void writeEntry(JsonWriter& j, const LayerEntry& e) {
    j.beginObject();
    j.key("index");
    j.number(int64_t(e.index));
    j.key("name");
    j.string(e.fields.name);
    j.key("left");
    j.number(int64_t(e.place.left));
    j.key("top");
    j.number(int64_t(e.place.top));
    j.key("width");
    j.number(int64_t(e.place.empty() ? 0 : e.place.width));
    j.key("height");
    j.number(int64_t(e.place.empty() ? 0 : e.place.height));
    optionalNumber(j, "opacity", e.fields.opacity);
    optionalNumber(j, "clipping", e.fields.clipping);
    j.key("blendKey");
    if (e.fields.blendKey) j.raw(jsonQuoteBytes(*e.fields.blendKey));
    else j.null();
    j.key("hasTransparency");
    j.raw(e.fields.hasTransparency ? "true" : "false");
    if (e.result) {
        j.key("result");
        j.string(resultName(*e.result));
    }
    j.endObject();
}

void writeJson(const std::string& path, const LayeredFile& file, const std::vector<LayerEntry>& entries) {
    JsonWriter j;
    j.beginObject();
    j.key("width");
    j.number(int64_t(file.width));
    j.key("height");
    j.number(int64_t(file.height));
    j.key("xResolution");
    j.number(file.xDpi);
    j.key("yResolution");
    j.number(file.yDpi);
    j.key("layers");
    j.beginArray();
    for (const LayerEntry& e : entries) writeEntry(j, e);
    j.endArray();
    j.endObject();
    OutputGuard guard(path);
    FilePtr out = createOutputFile(path);
    const std::string text = j.text() + "\n";
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0)
        throw Failure(path, std::string("write failed: ") + std::strerror(errno), RC_WRITE_FAILED);
    guard.keep();
}

// One layer: its entry, filled as far as the module got; a failure is
// reported on its own line and kept in the entry.
LayerEntry exportLayer(const FilterModule& module, const LayeredFile& file, const std::string& dir, int32_t index) {
    LayerEntry e;
    e.index = index;
    try {
        e.place = placeLayer(module, file, index);
        LayerJob job;
        job.index = index;
        job.place = e.place;
        job.out = layerPngPath(dir, index);
        job.kind = OutputKind::Png;
        loadLayer(module, file, job, e.fields);
    } catch (const Failure& f) {
        printFailure(f);
        e.result = f.code() == RC_SUCCESS ? RC_FAILURE : f.code();
    }
    return e;
}

}  // namespace

std::string compositePngPath(const std::string& dir) { return dir + "/composite.png"; }
std::string layerPngPath(const std::string& dir, int64_t index) {
    return dir + "/layer-" + std::to_string(index) + ".png";
}
std::string layersJsonPath(const std::string& dir) { return dir + "/layers.json"; }

int runLayers(const LayersOptions& o) {
    FilterModule module;
    LayeredFile file = describeLayeredFile(module, o.file);
    makeDirectory(o.dir);
    bool failed = false;
    try {
        LoadOptions composite;
        composite.file = o.file;
        composite.out = compositePngPath(o.dir);
        loadComposite(module, composite);
    } catch (const Failure& f) {
        printFailure(f);
        failed = true;
    }
    std::vector<LayerEntry> entries;
    for (int32_t i = 0; i < file.layerCount; ++i) {
        entries.push_back(exportLayer(module, file, o.dir, i));
        failed = failed || entries.back().result.has_value();
    }
    writeJson(layersJsonPath(o.dir), file, entries);
    return failed ? 1 : 0;
}

}  // namespace pxcli

#include "layers.h"

#include "failure.h"
#include "host.h"
#include "json_writer.h"
#include "layer_load.h"
#include "load.h"
#include "png_io.h"
#include "progress.h"
#include "staging.h"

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
    FilePtr out = createOutputFile(path);
    const std::string text = j.text() + "\n";
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0)
        throw Failure(path, std::string("write failed: ") + std::strerror(errno), RC_WRITE_FAILED);
}

// One layer: its entry, filled as far as the module got; a failure is
// reported on its own line and kept in the entry.
LayerEntry exportLayer(const FilterModule& module, const LayeredFile& file, const StagedDirectory& dir,
                       const LayersOptions& o, int32_t index) {
    LayerEntry e;
    e.index = index;
    try {
        e.place = placeLayer(module, file, index);
        LayerJob job;
        job.index = index;
        job.place = e.place;
        job.kind = outputKind("", o.format);
        job.out = layerImagePath(dir.path(), index, extensionOf(job.kind));
        job.quality = o.quality.value_or(90);
        loadLayer(module, file, job, e.fields);
    } catch (const Failure& f) {
        // Told about the folder the user named, not the one being written.
        printFailure(dir.named(f));
        e.result = f.code() == RC_SUCCESS ? RC_FAILURE : f.code();
    }
    return e;
}

}  // namespace

std::string compositePngPath(const std::string& dir) { return dir + "/composite.png"; }
std::string layerPngPath(const std::string& dir, int64_t index) { return layerImagePath(dir, index, "png"); }
std::string layerImagePath(const std::string& dir, int64_t index, const std::string& extension) {
    return dir + "/layer-" + std::to_string(index) + "." + extension;
}
std::string layersJsonPath(const std::string& dir) { return dir + "/layers.json"; }

int runLayers(const LayersOptions& o) {
    FilterModule module;
    InputFile input(o.file);
    const std::string name = input.name() == "-" ? "standard input" : input.name();
    try {
        LayeredFile file = describeLayeredFile(module, name, input.path());
        if (file.layerCount > 0) checkLayersLoad(file);
        StagedDirectory dir(o.dir);
        bool failed = false;
        Progress progress(o.progress, "exporting " + name, uint64_t(file.layerCount) + 1);
        try {
            LoadOptions composite;
            composite.file = o.file;
            composite.out = dir.path() + "/composite." + extensionOf(outputKind("", o.format));
            composite.format = o.format;
            composite.quality = o.quality;
            composite.depth = o.depth;
            loadComposite(module, composite, name, input.path());
        } catch (const Failure& f) {
            // The layers are exported all the same; the exit status tells.
            printFailure(dir.named(f));
            failed = true;
        }
        progress.update(1);
        std::vector<LayerEntry> entries;
        for (int32_t i = 0; i < file.layerCount; ++i) {
            entries.push_back(exportLayer(module, file, dir, o, i));
            failed = failed || entries.back().result.has_value();
            progress.update(uint64_t(i) + 2);
        }
        try {
            writeJson(layersJsonPath(dir.path()), file, entries);
            dir.commit();
        } catch (const Failure& f) {
            throw dir.named(f);
        }
        progress.finish();
        return failed ? 1 : 0;
    } catch (const Failure& f) {
        throw input.named(f);
    }
}

}  // namespace pxcli

#include "commands/layers.h"

#include "commands/layer_load.h"
#include "commands/load.h"
#include "outputs/delivery.h"
#include "outputs/png_io.h"
#include "outputs/staging.h"
#include "support/blend_modes.h"
#include "support/failure.h"
#include "support/host.h"
#include "support/json_writer.h"
#include "support/progress.h"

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
    std::optional<PxLayerDescription> tree;  // when the module describes its layers
    bool maskWritten = false;
    std::optional<int32_t> result;  // set when the layer could not be exported
};

std::optional<std::string> blendModeName(const char key[4]) {
    const BlendMode* mode = blendModeOfKey(key);
    return mode ? std::optional<std::string>(mode->name) : std::nullopt;
}

void nameUnnamed(std::vector<LayerEntry>& entries) {
    std::vector<PxLayerDescription> records;
    for (const LayerEntry& e : entries)
        if (e.tree) records.push_back(*e.tree);
    if (records.size() != entries.size()) return;
    const std::vector<std::string> names = panelNames(records);
    for (size_t i = 0; i < entries.size(); ++i) entries[i].fields.name = names[i];
}

void writeTree(JsonWriter& j, const LayerEntry& e) {
    const PxLayerDescription& d = *e.tree;
    j.member("kind", std::string(layerKindName(d.kind)));
    j.key("kindKey");
    if (d.kindKey[0]) j.raw(jsonQuoteBytes(std::string(d.kindKey, 4)));
    else j.null();
    j.key("visible");
    j.raw(d.visible ? "true" : "false");
    // As stored: its hidden bit tells a record hidden by itself inside a
    // hidden group, which "visible" cannot.
    j.member("flags", int64_t(d.flags));
    j.key("parent");
    if (d.parent >= 0) j.number(int64_t(d.parent));
    else j.null();
    j.member("blendMode", blendModeName(d.blendKey));
    j.member("fillOpacity", int64_t(d.fillOpacity));
    j.key("mask");
    if (!d.hasMask) {
        j.null();
        return;
    }
    j.beginObject();
    j.member("left", int64_t(d.maskLeft));
    j.member("top", int64_t(d.maskTop));
    j.member("width", int64_t(d.maskRight) - d.maskLeft);
    j.member("height", int64_t(d.maskBottom) - d.maskTop);
    j.member("defaultColor", int64_t(d.maskDefaultColor));
    j.key("relative");
    j.raw(d.maskFlags & PX_MASK_RELATIVE ? "true" : "false");
    j.key("disabled");
    j.raw(d.maskFlags & PX_MASK_DISABLED ? "true" : "false");
    j.key("invert");
    j.raw(d.maskFlags & PX_MASK_INVERT ? "true" : "false");
    j.member("image", e.maskWritten ? std::optional<std::string>("layer-" + std::to_string(e.index) + "-mask.png")
                                    : std::nullopt);
    j.endObject();
}

void optionalNumber(JsonWriter& j, const char* key, const std::optional<int32_t>& v) {
    j.key(key);
    if (v) j.number(int64_t(*v));
    else j.null();
}

void writeEntry(JsonWriter& j, const LayerEntry& e) {
    j.beginObject();
    j.member("index", int64_t(e.index));
    j.member("name", e.fields.name);
    j.member("left", int64_t(e.place.left));
    j.member("top", int64_t(e.place.top));
    j.member("width", int64_t(e.place.empty() ? 0 : e.place.width));
    j.member("height", int64_t(e.place.empty() ? 0 : e.place.height));
    optionalNumber(j, "opacity", e.fields.opacity);
    optionalNumber(j, "clipping", e.fields.clipping);
    j.key("blendKey");
    if (e.fields.blendKey) j.raw(jsonQuoteBytes(*e.fields.blendKey));
    else j.null();
    j.key("hasTransparency");
    j.raw(e.fields.hasTransparency ? "true" : "false");
    if (e.tree) writeTree(j, e);
    if (e.result) {
        j.member("result", resultName(*e.result));
    }
    j.endObject();
}

void writeJson(const std::string& path, const LayeredFile& file, const std::vector<LayerEntry>& entries) {
    JsonWriter j;
    j.beginObject();
    j.member("width", int64_t(file.width));
    j.member("height", int64_t(file.height));
    j.member("xResolution", file.xDpi);
    j.member("yResolution", file.yDpi);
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

// The layer's user mask as layer-N-mask.png; false when it has no pixels
// or the module does not deliver masks.
bool exportMask(const FilterModule& module, const LayeredFile& file, const StagedDirectory& dir, const LayersOptions& o,
                const PxLayerDescription& layer) {
    if (layer.maskRight <= layer.maskLeft || layer.maskBottom <= layer.maskTop) return false;
    OpenDocument doc(module, file.path);
    const std::optional<PxDocumentInfo> info = doc.describe();
    if (!info) return false;
    Delivery ask = samplesFor(OutputKind::Png, info->depth, o.depth == 8);
    ask.source = PX_SOURCE_LAYER_MASK;
    ask.layerIndex = layer.index;
    ImageShape shape;
    shape.source = file.name + ": mask of layer " + std::to_string(layer.index);
    const std::string out = dir.path() + "/layer-" + std::to_string(layer.index) + "-mask.png";
    OutputGuard guard(out);
    DeliveryOutcome r = deliverPixels(module, doc.get(), ask, OutputKind::Png, out, shape, nullptr);
    if (r.result == RC_UNSUPPORTED_IMAGE && r.rows == 0) return false;
    if (r.result != RC_SUCCESS) throw Failure(shape.source, refusedText(r.result), r.result);
    guard.keep();
    return true;
}

// One layer: its entry, filled as far as the module got; a failure is
// reported on its own line and kept in the entry.
LayerEntry exportLayer(const FilterModule& module, const LayeredFile& file, const StagedDirectory& dir,
                       const LayersOptions& o, int32_t index) {
    LayerEntry e;
    e.index = index;
    {
        OpenDocument doc(module, file.path);
        e.tree = describeLayer(module, doc.get(), index);
        if (!(module.capabilities() & PX_CAN_LAYER_TREE)) e.tree.reset();
    }
    try {
        e.place = placeLayer(module, file, index);
        LayerJob job;
        job.index = index;
        job.place = e.place;
        job.kind = outputKind("", o.format);
        job.out = layerImagePath(dir.path(), index, extensionOf(job.kind));
        job.target = layerImagePath(o.dir, index, extensionOf(job.kind));
        job.quality = o.quality.value_or(90);
        job.depth8 = o.depth == 8;
        job.noIcc = o.noIcc;
        job.toSrgb = o.toSrgb;
        loadLayer(module, file, job, e.fields);
        if (e.tree) {
            // The description names every record, groups and markers too.
            // Records without pixels get no fields from the layer load.
            // A group's own mode ("pass" included) is its blendMode; the
            // record's key stays what save takes back.
            e.fields.name = std::string(e.tree->name);
            if (!e.fields.opacity) e.fields.opacity = e.tree->opacity;
            if (!e.fields.clipping) e.fields.clipping = e.tree->clipping;
            if (!e.fields.blendKey && e.tree->kind != PX_LAYER_GROUP && e.tree->kind != PX_LAYER_GROUP_END)
                e.fields.blendKey = std::string(e.tree->blendKey, sizeof e.tree->blendKey);
            // The classic load tells nothing of a record without pixels:
            // the description does, as the module's own delivery does.
            if (e.place.empty()) {
                if (!e.fields.blendKey) e.fields.blendKey = std::string(e.tree->blendKey, sizeof e.tree->blendKey);
                e.fields.hasTransparency = e.tree->hasTransparency != 0;
            }
        }
        if (e.tree && e.tree->hasMask) e.maskWritten = exportMask(module, file, dir, o, *e.tree);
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
        if (file.layerCount > 0) checkLayersLoad(module, file);
        StagedDirectory dir(o.dir);
        bool failed = false;
        Progress progress(o.progress, "exporting " + name, uint64_t(file.layerCount) + 1);
        try {
            LoadOptions composite;
            composite.file = o.file;
            composite.out = dir.path() + "/composite." + extensionOf(outputKind("", o.format));
            composite.shownOut = o.dir + "/composite." + extensionOf(outputKind("", o.format));
            composite.format = o.format;
            composite.quality = o.quality;
            composite.depth = o.depth;
            composite.noIcc = o.noIcc;
            composite.toSrgb = o.toSrgb;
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
        nameUnnamed(entries);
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

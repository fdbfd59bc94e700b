#include "commands/layer_save.h"

#include "commands/document_save.h"
#include "commands/layers.h"
#include "commands/save.h"
#include "outputs/image_source.h"
#include "support/blend_modes.h"
#include "support/failure.h"
#include "support/image_bitmap.h"
#include "support/json_writer.h"
#include "support/raster.h"

#include <px/kernel.h>
#include <px/results.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace pxcli {
namespace {

using nlohmann::json;

constexpr size_t kNameUnits = PX_LAYER_NAME_UNITS - 1;  // and the NUL

// UTF-16 into the record, cut at the last whole character that fits.
void setName(LayerInfo& info, const std::string& name, const std::string& subject) {
    std::u16string units = utf16FromUtf8(name);
    if (units.size() > kNameUnits) {
        size_t keep = kNameUnits;
        if (units[keep - 1] >= 0xD800 && units[keep - 1] < 0xDC00) --keep;  // half a pair
        units.resize(keep);
        printWarning(subject, "the layer name is cut to " + std::to_string(keep) + " UTF-16 units");
    }
    std::memset(info.name, 0, sizeof info.name);
    std::memcpy(info.name, units.data(), units.size() * sizeof(char16_t));
}

LayerInfo recordFor(const LayerSettings& s, const std::string& subject) {
    LayerInfo info;
    std::memset(&info, 0, sizeof info);
    info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    info.left = s.left;
    info.top = s.top;
    info.opacity = s.opacity;
    info.clipping = s.clipping;
    std::memcpy(info.blendKey, s.blendKey.data(), sizeof info.blendKey);
    info.transparency = nullptr;
    setName(info, s.name, subject);
    return info;
}

void convert(KernelBitmap& bitmap, int32_t bitsPerPixel, const std::string& path) {
    if (bitmap->bitsPerPixel == bitsPerPixel) return;
    int32_t rc = KrnConvertBitmap(bitmap.get(), bitmap.get(), PX_BITMAP_STRUCT_SIZE, bitsPerPixel, 0, 0, 0, 0, 0, 0);
    if (rc != RC_SUCCESS)
        throw Failure(path,
                      "the kernel cannot convert the image to " + std::to_string(bitsPerPixel) + " bits per pixel", rc);
}

// The layer's right and bottom edges are positions too.
void checkExtent(const LayerSettings& s, int64_t width, int64_t height, const std::string& subject) {
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (s.left + width > kMax || s.top + height > kMax)
        throw Failure(subject, "the layer reaches past position " + std::to_string(kMax), RC_BAD_PARAMETER);
}

// The file stores the layer count in 16 bits.
constexpr size_t kMaxLayers = 32767;

}  // namespace

void LayerSet::addImage(const std::string& path, const LayerSettings& settings,
                        std::optional<std::pair<int64_t, int64_t>> size) {
    pending_.push_back(Pending{path, path, 0, 0, size, settings});
}

void LayerSet::addEmpty(const std::string& subject, int32_t width, int32_t height, const LayerSettings& settings) {
    pending_.push_back(Pending{std::string(), subject, width, height, std::nullopt, settings});
}

void LayerSet::buildImage(const Pending& p, int32_t bitsPerPixel, LayerInfo& info) {
    std::unique_ptr<ImageSource> source = openImageSource(p.path, true);
    checkImageSize(*source, p.path);
    const int64_t w = source->width, h = source->height;
    if (p.size && (w != p.size->first || h != p.size->second))
        throw Failure(p.path,
                      "is " + std::to_string(w) + "x" + std::to_string(h) + ", layers.json says " +
                          std::to_string(p.size->first) + "x" + std::to_string(p.size->second),
                      RC_BAD_PARAMETER);
    checkExtent(p.settings, w, h, p.path);
    KernelBitmap image(p.path, int32_t(w), int32_t(h), depthOf(source->kind));
    auto alpha = std::make_unique<KernelBitmap>(p.path, int32_t(w), int32_t(h), 8);
    fillBitmap(*source, image, p.path, alpha.get());
    // Palette and bi-level images go through colour, so that an 8-bit layer
    // holds grey values and never palette indices.
    if (source->kind != SourceKind::Grey) convert(image, 24, p.path);
    convert(image, bitsPerPixel, p.path);
    list_->append(p.path, image.get());
    if (source->hasAlpha) {
        info.transparency = alpha->get();
        transparencies_.push_back(std::move(alpha));
    }
}

void LayerSet::build(int32_t bitsPerPixel) {
    if (pending_.size() > kMaxLayers)
        throw Failure(pending_[kMaxLayers].subject,
                      "a PSD file holds at most " + std::to_string(kMaxLayers) + " layers", RC_BAD_PARAMETER);
    list_ = std::make_unique<BitmapList>();
    infos_.clear();
    infos_.reserve(pending_.size());
    transparencies_.clear();
    for (const Pending& p : pending_) {
        infos_.push_back(recordFor(p.settings, p.subject));
        if (!p.path.empty()) {
            buildImage(p, bitsPerPixel, infos_.back());
            continue;
        }
        checkExtent(p.settings, p.width, p.height, p.subject);
        KernelBitmap none(p.subject, p.width, p.height, bitsPerPixel);
        list_->append(p.subject, none.get());
    }
}

void LayerSet::attach(SaveRequest& request) {
    request.layerList = list_ ? list_->get() : nullptr;
    request.layerInfos = infos_.empty() ? nullptr : infos_.data();
    request.layerCount = static_cast<int32_t>(infos_.size());
}

// ---- --from-layers -------------------------------------------------------

namespace {

// Reading layers.json: every complaint names the file and the field.
class JsonReader {
public:
    explicit JsonReader(std::string path) : path_(std::move(path)) {}

    json load() const {
        std::ifstream in(path_, std::ios::binary);
        if (!in) throw Failure(path_, std::string("cannot open: ") + std::strerror(errno), RC_OPEN_FAILED);
        try {
            return json::parse(in);
        } catch (const json::exception& e) {
            throw Failure(path_, std::string("not valid JSON: ") + e.what(), RC_BAD_FORMAT);
        }
    }

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw Failure(path_, where + ": " + what, RC_BAD_FORMAT);
    }

    const json& member(const json& object, const std::string& where, const char* key) const {
        if (!object.is_object()) fail(where, "is not an object");
        auto it = object.find(key);
        if (it == object.end()) fail(where, std::string("has no \"") + key + "\"");
        return *it;
    }

    int64_t integer(const json& object, const std::string& where, const char* key, int64_t low, int64_t high) const {
        const json& v = member(object, where, key);
        if (!v.is_number_integer()) fail(where + "." + key, "is not a whole number");
        int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : v.get<int64_t>();
        if (n < low || n > high)
            fail(where + "." + key,
                 "is " + std::to_string(n) + ", not " + std::to_string(low) + " to " + std::to_string(high));
        return n;
    }

    // null or missing: absent.
    std::optional<int64_t> optionalInteger(const json& object, const std::string& where, const char* key, int64_t low,
                                           int64_t high) const {
        if (!object.is_object()) fail(where, "is not an object");
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        return integer(object, where, key, low, high);
    }

    std::optional<std::string> optionalString(const json& object, const std::string& where, const char* key) const {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) fail(where + "." + key, "is not a string");
        return it->get<std::string>();
    }

private:
    std::string path_;
};

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

bool isKnownKey(const std::array<char, 4>& key, bool group) {
    const BlendMode* mode = blendModeOfKey(key.data());
    return mode && (group || !mode->groupsOnly());
}

// One character per byte, as `pxpsd layers` writes blend keys; only keys of
// a blend mode, since readers refuse a file with any other ("pass" for
// groups only).
std::array<char, 4> blendKeyOf(const JsonReader& r, const std::string& where, const std::string& text, bool group) {
    std::vector<uint32_t> cps = codePoints(text);
    std::array<char, 4> key{};
    if (cps.size() != key.size()) r.fail(where, "is not 4 characters");
    for (size_t i = 0; i < key.size(); ++i) {
        if (cps[i] > 0xFF) r.fail(where, "holds a character above U+00FF");
        key[i] = static_cast<char>(cps[i]);
    }
    if (isKnownKey(key, group)) return key;
    r.fail(where, "is " + jsonQuoteBytes(std::string(key.data(), key.size())) +
                      ", not the key of a blend mode (norm, mul , scrn, over, ...)");
}

std::array<char, 4> blendKeyNamed(const JsonReader& r, const std::string& where, const std::string& name, bool group) {
    if (const BlendMode* mode = blendModeNamed(name)) {
        if (!group && mode->groupsOnly()) r.fail(where, "is \"pass through\", which only groups have");
        std::array<char, 4> key{};
        std::memcpy(key.data(), mode->key, key.size());
        return key;
    }
    r.fail(where, "is " + jsonQuoteBytes(name) + ", not the name of a blend mode (normal, multiply, screen, ...)");
}

// Kinds by name; the layers of kinds the writer has no record for (fills,
// shapes, text, smart objects, adjustments) keep their pixels as pixel
// layers.
int32_t kindNamed(const JsonReader& r, const std::string& where, const std::string& name) {
    if (name == "group") return PX_LAYER_GROUP;
    if (name == "group end") return PX_LAYER_GROUP_END;
    static const char* const kPixelKinds[] = {"pixel", "adjustment", "fill", "shape", "type", "smart object"};
    for (const char* k : kPixelKinds)
        if (name == k) return PX_LAYER_PIXEL;
    r.fail(where, "is " + jsonQuoteBytes(name) + ", not a layer kind (pixel, group, group end, ...)");
}

// A record's "mask": the rectangle, default colour, flags and the image of
// its pixels (none for an empty rectangle).
struct JsonMask {
    int32_t left = 0, top = 0;
    int64_t width = 0, height = 0;
    uint8_t defaultColor = 0;
    uint8_t flags = 0;
    std::string png;  // empty: no image
};

// One record of layers.json, before any image is read.
struct JsonLayer {
    size_t position = 0;  // in the list, for messages
    int64_t index = 0;
    LayerSettings settings;
    int32_t kind = PX_LAYER_PIXEL;
    bool visible = true;            // as the record says: hidden by itself or by its group
    std::optional<bool> ownHidden;  // from "flags", when given
    std::optional<int64_t> parent;
    int64_t width = 0, height = 0;
    std::string png;  // empty: no pixels
    std::optional<JsonMask> mask;
    std::optional<int64_t> fillOpacity;
};

bool flagNamed(const JsonReader& r, const json& m, const std::string& where, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return false;
    if (!it->is_boolean()) r.fail(where + "." + key, "is not true or false");
    return it->get<bool>();
}

std::optional<JsonMask> readMask(const JsonReader& r, const json& l, const std::string& where, const std::string& dir,
                                 int64_t index) {
    auto it = l.find("mask");
    if (it == l.end() || it->is_null()) return std::nullopt;
    const json& m = *it;
    const std::string at = where + ".mask";
    JsonMask out;
    out.left = int32_t(r.integer(m, at, "left", kInt32Min, kInt32Max));
    out.top = int32_t(r.integer(m, at, "top", kInt32Min, kInt32Max));
    out.width = r.integer(m, at, "width", 0, kInt32Max);
    out.height = r.integer(m, at, "height", 0, kInt32Max);
    if (out.left + out.width > kInt32Max || out.top + out.height > kInt32Max)
        r.fail(at, "reaches past position " + std::to_string(kInt32Max));
    out.defaultColor = uint8_t(r.optionalInteger(m, at, "defaultColor", 0, 255).value_or(0));
    if (flagNamed(r, m, at, "relative")) out.flags |= PX_MASK_RELATIVE;
    if (flagNamed(r, m, at, "disabled")) out.flags |= PX_MASK_DISABLED;
    if (flagNamed(r, m, at, "invert")) out.flags |= PX_MASK_INVERT;
    const std::optional<std::string> image = r.optionalString(m, at, "image");
    if (out.width == 0 || out.height == 0) {
        out.width = out.height = 0;
        return out;
    }
    if (!image) {
        // The export could not read the mask's pixels: a rectangle without
        // them would be a mask of unknown values.
        printWarning(layersJsonPath(dir),
                     "the mask of layer " + std::to_string(index) + " has no image; it is left out");
        return std::nullopt;
    }
    out.png = (std::filesystem::path(dir) / *image).string();
    return out;
}

std::optional<JsonLayer> readLayer(const JsonReader& r, const json& l, size_t position, const std::string& dir) {
    const std::string where = "layers[" + std::to_string(position) + "]";
    JsonLayer out;
    out.position = position;
    out.index = r.integer(l, where, "index", 0, kInt32Max);
    if (l.contains("result")) {
        printWarning(layersJsonPath(dir), "layer " + std::to_string(out.index) + " was not exported; it is left out");
        return std::nullopt;
    }
    if (std::optional<std::string> kind = r.optionalString(l, where, "kind"))
        out.kind = kindNamed(r, where + ".kind", *kind);
    const bool folder = out.kind != PX_LAYER_PIXEL;
    LayerSettings& s = out.settings;
    s.name = r.optionalString(l, where, "name").value_or("");
    s.left = int32_t(r.integer(l, where, "left", kInt32Min, kInt32Max));
    s.top = int32_t(r.integer(l, where, "top", kInt32Min, kInt32Max));
    s.opacity = uint8_t(r.optionalInteger(l, where, "opacity", 0, 255).value_or(255));
    s.clipping = uint8_t(r.optionalInteger(l, where, "clipping", 0, 255).value_or(0));
    if (folder) std::memcpy(s.blendKey.data(), out.kind == PX_LAYER_GROUP ? "pass" : "norm", 4);
    if (std::optional<std::string> key = r.optionalString(l, where, "blendKey"))
        s.blendKey = blendKeyOf(r, where + ".blendKey", *key, folder);
    if (std::optional<std::string> mode = r.optionalString(l, where, "blendMode"))
        s.blendKey = blendKeyNamed(r, where + ".blendMode", *mode, folder);
    if (auto it = l.find("visible"); it != l.end() && !it->is_null()) {
        if (!it->is_boolean()) r.fail(where + ".visible", "is not true or false");
        out.visible = it->get<bool>();
    }
    if (auto flags = r.optionalInteger(l, where, "flags", 0, 255)) out.ownHidden = (*flags & PX_LAYER_FLAG_HIDDEN) != 0;
    out.parent = r.optionalInteger(l, where, "parent", -1, kInt32Max);
    out.fillOpacity = r.optionalInteger(l, where, "fillOpacity", 0, 255);
    out.mask = readMask(r, l, where, dir, out.index);
    out.width = r.integer(l, where, "width", 0, kInt32Max);
    out.height = r.integer(l, where, "height", 0, kInt32Max);
    if (!folder && out.width > 0 && out.height > 0) out.png = layerPngPath(dir, out.index);
    return out;
}

// A record's own hidden flag: "flags" when given; else its visibility,
// unless an enclosing group that is hidden already explains it.
bool ownHidden(const JsonLayer& l, const std::vector<JsonLayer>& all) {
    if (l.ownHidden) return *l.ownHidden;
    if (l.visible) return false;
    if (!l.parent || *l.parent < 0) return true;
    for (const JsonLayer& p : all)
        if (p.index == *l.parent) return p.visible;
    return true;
}

// A transparent document's composite.png has alpha; the merged
// transparency it gives is the document save's alone.
bool translucentImage(const std::string& path, bool keepDepth) {
    std::unique_ptr<ImageSource> source = openImageSource(path, true, keepDepth);
    if (!source->hasAlpha) return false;
    checkImageSize(*source, path);
    return readRaster(*source, path).translucent();
}

// Whether the module's document save must write the directory: folders,
// hidden records, 16-bit images, a profile, version 2, a transparent
// composite. Old exports of opaque 8-bit layers keep the classic save's
// bytes.
bool needsDocumentSave(const std::vector<JsonLayer>& layers, const std::string& composite, bool keepDepth,
                       int32_t version) {
    if (version == 2) return true;
    for (const JsonLayer& l : layers)
        if (l.kind != PX_LAYER_PIXEL || ownHidden(l, layers) || (l.fillOpacity && *l.fillOpacity != 255) || l.mask)
            return true;
    auto special = [&](const std::string& path) {
        std::unique_ptr<ImageSource> s = openImageSource(path, false, keepDepth);
        return s->deep || !s->iccProfile.empty() || s->srgb;
    };
    if (special(composite) || translucentImage(composite, keepDepth)) return true;
    for (const JsonLayer& l : layers)
        if (!l.png.empty() && special(l.png)) return true;
    return false;
}

// Bottom to top, a "group end" record opens a folder and a "group" record
// closes it.
void checkFolders(const JsonReader& r, const std::vector<JsonLayer>& layers) {
    int64_t open = 0;
    for (const JsonLayer& l : layers) {
        if (l.kind == PX_LAYER_GROUP_END) ++open;
        if (l.kind == PX_LAYER_GROUP && --open < 0)
            r.fail("layers[" + std::to_string(l.position) + "]",
                   "closes a group that no \"group end\" record below it opens");
    }
    if (open > 0)
        r.fail("layers", std::to_string(open) + " \"group end\" records open groups that no \"group\" record closes");
}

void addToSet(const JsonLayer& l, const std::string& dir, LayerSet& set) {
    if (l.png.empty()) {
        set.addEmpty(layersJsonPath(dir) + ": layer " + std::to_string(l.index), int32_t(l.width), int32_t(l.height),
                     l.settings);
        return;
    }
    set.addImage(l.png, l.settings, std::make_pair(l.width, l.height));
}

Raster readSized(const std::string& path, bool keepAlpha, bool keepDepth, int64_t width, int64_t height,
                 const char* against) {
    std::unique_ptr<ImageSource> source = openImageSource(path, keepAlpha, keepDepth);
    checkImageSize(*source, path);
    if (source->width != width || source->height != height)
        throw Failure(path,
                      "is " + std::to_string(source->width) + "x" + std::to_string(source->height) + ", " + against +
                          " " + std::to_string(width) + "x" + std::to_string(height),
                      RC_BAD_PARAMETER);
    return readRaster(*source, path);
}

DocumentMask maskOf(const JsonMask& m, bool keepDepth) {
    DocumentMask out;
    out.left = m.left;
    out.top = m.top;
    out.defaultColor = m.defaultColor;
    out.flags = m.flags;
    if (!m.png.empty()) out.pixels = readSized(m.png, false, keepDepth, m.width, m.height, "layers.json says");
    return out;
}

void saveDirectoryThroughModule(const FilterModule& module, const SaveOptions& o, const std::vector<JsonLayer>& layers,
                                const SaveDocument& d) {
    const bool keepDepth = !o.depth;
    DocumentSave s;
    s.out = o.out;
    s.subject = d.in;
    {
        std::unique_ptr<ImageSource> source = openImageSource(d.in, true, keepDepth);
        s.profile = source->iccProfile;
        s.srgb = source->srgb && s.profile.empty();
        s.xDpi = d.xDpi.value_or(source->xDpi);
        s.yDpi = d.yDpi.value_or(source->yDpi);
    }
    s.composite = readSized(d.in, true, keepDepth, d.canvas->first, d.canvas->second, "the canvas");
    if (!s.composite.translucent()) dropAlpha(s.composite);
    s.version = askedVersion(o);
    s.progress = o.progress;
    bool deep = s.composite.deep;
    for (const JsonLayer& l : layers) {
        DocumentLayer out;
        out.name = l.settings.name;
        out.kind = l.kind;
        out.left = l.settings.left;
        out.top = l.settings.top;
        out.opacity = l.settings.opacity;
        out.clipping = l.settings.clipping;
        out.visible = !ownHidden(l, layers);
        out.blendKey = l.settings.blendKey;
        if (l.fillOpacity) out.fillOpacity = uint8_t(*l.fillOpacity);
        if (!l.png.empty()) {
            out.pixels = readSized(l.png, true, keepDepth, l.width, l.height, "layers.json says");
            deep = deep || out.pixels->deep;
        }
        if (l.mask) out.mask = maskOf(*l.mask, keepDepth);
        s.layers.push_back(std::move(out));
    }
    int colors = s.composite.colors;
    if (o.bitsPerPixel) colors = *o.bitsPerPixel == 8 ? 1 : 3;
    convertRaster(s.composite, colors, deep);
    saveThroughModule(module, s);
}

}  // namespace

int runSaveFromLayers(const SaveOptions& o) {
    const JsonReader reader(layersJsonPath(o.fromLayers));
    const json doc = reader.load();
    SaveDocument d;
    d.in = compositePngPath(o.fromLayers);
    d.out = o.out;
    d.bitsPerPixel = o.bitsPerPixel;
    d.canvas = std::make_pair(reader.integer(doc, "the document", "width", 1, kInt32Max),
                              reader.integer(doc, "the document", "height", 1, kInt32Max));
    if (auto x = reader.optionalInteger(doc, "the document", "xResolution", 1, kInt32Max)) d.xDpi = int32_t(*x);
    if (auto y = reader.optionalInteger(doc, "the document", "yResolution", 1, kInt32Max)) d.yDpi = int32_t(*y);
    const json& list = reader.member(doc, "the document", "layers");
    if (!list.is_array()) reader.fail("layers", "is not an array");
    std::vector<JsonLayer> layers;
    for (size_t i = 0; i < list.size(); ++i)
        if (std::optional<JsonLayer> l = readLayer(reader, list[i], i, o.fromLayers)) layers.push_back(std::move(*l));
    checkFolders(reader, layers);
    d.progress = o.progress;
    d.reduceDepth = o.depth.has_value();
    FilterModule module;
    if (savesDocuments(module) && needsDocumentSave(layers, d.in, !o.depth, askedVersion(o))) {
        if (o.out != "-" && sameFile(d.in, o.out)) throw Failure(o.out, "is the file being saved", RC_CREATE_FAILED);
        saveDirectoryThroughModule(module, o, layers, d);
        return 0;
    }
    LayerSet set;
    for (const JsonLayer& l : layers) {
        if (l.kind != PX_LAYER_PIXEL)
            throw Failure(layersJsonPath(o.fromLayers), "the module cannot write groups", RC_UNSUPPORTED_IMAGE);
        if (l.mask)
            printWarning(layersJsonPath(o.fromLayers),
                         "the mask of layer " + std::to_string(l.index) + " is not written");
        addToSet(l, o.fromLayers, set);
    }
    d.layers = &set;
    d.greyFollowsComposite = true;
    return saveDocument(d);
}

}  // namespace pxcli

#include "layer_save.h"

#include "failure.h"
#include "image_bitmap.h"
#include "image_source.h"
#include "json_writer.h"
#include "layers.h"
#include "save.h"

#include <px/kernel.h>
#include <px/results.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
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
        throw Failure(path, "the kernel cannot convert the image to " + std::to_string(bitsPerPixel) + " bits per pixel",
                      rc);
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
        throw Failure(pending_[kMaxLayers].subject, "a PSD file holds at most " + std::to_string(kMaxLayers) + " layers",
                      RC_BAD_PARAMETER);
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
            fail(where + "." + key, "is " + std::to_string(n) + ", not " + std::to_string(low) + " to " + std::to_string(high));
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

// The blend modes of pixel layers, as their keys are stored.
constexpr const char* kBlendKeys[] = {"norm", "diss", "dark", "mul ", "idiv", "lbrn", "dkCl", "lite", "scrn",
                                      "div ", "lddg", "lgCl", "over", "sLit", "hLit", "vLit", "lLit", "pLit",
                                      "hMix", "diff", "smud", "fsub", "fdiv", "hue ", "sat ", "colr", "lum "};

// One character per byte, as `pxpsd layers` writes blend keys; only keys of
// a blend mode, since readers refuse a file with any other.
std::array<char, 4> blendKeyOf(const JsonReader& r, const std::string& where, const std::string& text) {
    std::vector<uint32_t> cps = codePoints(text);
    std::array<char, 4> key{};
    if (cps.size() != key.size()) r.fail(where, "is not 4 characters");
    for (size_t i = 0; i < key.size(); ++i) {
        if (cps[i] > 0xFF) r.fail(where, "holds a character above U+00FF");
        key[i] = static_cast<char>(cps[i]);
    }
    for (const char* known : kBlendKeys)
        if (std::memcmp(known, key.data(), key.size()) == 0) return key;
    r.fail(where, "is " + jsonQuoteBytes(std::string(key.data(), key.size())) + ", not the key of a blend mode (norm, mul , scrn, over, ...)");
}

void addLayer(const JsonReader& r, const json& l, size_t position, const std::string& dir, LayerSet& set) {
    const std::string where = "layers[" + std::to_string(position) + "]";
    const int64_t index = r.integer(l, where, "index", 0, kInt32Max);
    if (l.contains("result")) {
        printWarning(layersJsonPath(dir), "layer " + std::to_string(index) + " was not exported; it is left out");
        return;
    }
    LayerSettings s;
    s.name = r.optionalString(l, where, "name").value_or("");
    s.left = int32_t(r.integer(l, where, "left", kInt32Min, kInt32Max));
    s.top = int32_t(r.integer(l, where, "top", kInt32Min, kInt32Max));
    s.opacity = uint8_t(r.optionalInteger(l, where, "opacity", 0, 255).value_or(255));
    s.clipping = uint8_t(r.optionalInteger(l, where, "clipping", 0, 255).value_or(0));
    if (std::optional<std::string> key = r.optionalString(l, where, "blendKey"))
        s.blendKey = blendKeyOf(r, where + ".blendKey", *key);
    const int64_t width = r.integer(l, where, "width", 0, kInt32Max);
    const int64_t height = r.integer(l, where, "height", 0, kInt32Max);
    if (width == 0 || height == 0) {
        set.addEmpty(layersJsonPath(dir) + ": layer " + std::to_string(index), int32_t(width), int32_t(height), s);
        return;
    }
    set.addImage(layerPngPath(dir, index), s, std::make_pair(width, height));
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
    const json& layers = reader.member(doc, "the document", "layers");
    if (!layers.is_array()) reader.fail("layers", "is not an array");
    LayerSet set;
    for (size_t i = 0; i < layers.size(); ++i) addLayer(reader, layers[i], i, o.fromLayers, set);
    d.layers = &set;
    d.greyFollowsComposite = true;
    d.progress = o.progress;
    return saveDocument(d);
}

}  // namespace pxcli

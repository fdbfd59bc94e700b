#include "document_host.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace doctest {

namespace {

struct RowSource {
    const DocShape* shape = nullptr;
    uint32_t seed = 0;
    uint32_t width = 0, height = 0;
    int32_t samples = 0;
    SaveRun* run = nullptr;
    int64_t failAt = 0;
    int32_t failWith = 0;
};

int32_t fillRow(void* context, uint32_t y, void* row) {
    RowSource& s = *static_cast<RowSource*>(context);
    const int64_t call = ++s.run->rowCalls;
    if (call == s.failAt) return s.failWith;
    if (y >= s.height) {
        s.run->rowOutOfRange = true;
        return RC_FAILURE;
    }
    for (uint32_t x = 0; x < s.width; ++x) {
        for (int32_t c = 0; c < s.samples; ++c) {
            const uint32_t v = sampleAt(s.seed, x, y, c, s.shape->depth);
            const size_t i = static_cast<size_t>(x) * s.samples + c;
            if (s.shape->depth == 8) static_cast<uint8_t*>(row)[i] = static_cast<uint8_t>(v);
            else static_cast<uint16_t*>(row)[i] = static_cast<uint16_t>(v);
        }
    }
    return RC_SUCCESS;
}

void copyKey(const std::string& key, char out[4]) {
    std::memset(out, 0, 4);
    std::memcpy(out, key.data(), std::min<size_t>(4, key.size()));
}

}  // namespace

void buildRequest(const DocShape& shape, const std::string& path, void* context, RequestParts& parts) {
    PxSaveRequest& r = parts.request;
    r = PxSaveRequest{};
    r.structSize = sizeof r;
    r.fileName = path.c_str();
    r.version = shape.version;
    r.colorMode = shape.colorMode;
    r.depth = shape.depth;
    r.width = shape.width;
    r.height = shape.height;
    r.hasAlpha = shape.alpha ? 1 : 0;
    r.compression = shape.compression;
    r.xResolution = shape.xResolution;
    r.yResolution = shape.yResolution;
    r.rows = fillRow;
    r.context = context;
    r.profile = shape.profile.empty() ? nullptr : shape.profile.data();
    r.profileSize = static_cast<uint32_t>(shape.profile.size());
    r.srgb = shape.srgb ? 1 : 0;
    parts.layers.clear();
    for (const DocLayer& l : shape.layers) {
        PxSaveLayer s{};
        s.structSize = sizeof s;
        s.name = l.name.c_str();
        s.left = l.left;
        s.top = l.top;
        s.width = l.width;
        s.height = l.height;
        s.hasAlpha = l.alpha ? 1 : 0;
        s.opacity = l.opacity;
        s.clipping = l.clipping;
        s.flags = l.flags;
        copyKey(l.blend, s.blendKey);
        s.kind = l.kind;
        s.rows = fillRow;
        s.hasMask = l.mask ? 1 : 0;
        s.maskLeft = l.maskLeft;
        s.maskTop = l.maskTop;
        s.maskWidth = l.maskWidth;
        s.maskHeight = l.maskHeight;
        s.maskDefaultColor = l.maskDefault;
        s.maskFlags = l.maskFlags;
        s.maskRows = fillRow;
        parts.layers.push_back(s);
    }
    r.layerCount = static_cast<int32_t>(parts.layers.size());
    r.layers = parts.layers.empty() ? nullptr : parts.layers.data();
}

SaveRun saveShaped(const DocShape& shape, const std::string& path, int64_t failAtCall, int32_t failWith) {
    SaveRun run;
    std::vector<RowSource> sources(2 * shape.layers.size() + 1);
    auto source = [&](size_t k, uint32_t seed, uint32_t w, uint32_t h, bool alpha) {
        RowSource& s = sources[k];
        s = RowSource{&shape, seed, w, h, shape.colors() + (alpha ? 1 : 0), &run, failAtCall, failWith};
        return &s;
    };
    RequestParts parts;
    buildRequest(shape, path, source(0, shape.seed, shape.width, shape.height, shape.alpha), parts);
    for (size_t i = 0; i < shape.layers.size(); ++i) {
        const DocLayer& l = shape.layers[i];
        parts.layers[i].context = source(i + 1, l.seed, l.width, l.height, l.alpha);
        RowSource* mask = source(shape.layers.size() + i + 1, l.maskSeed, l.maskWidth, l.maskHeight, false);
        mask->samples = 1;
        parts.layers[i].maskContext = mask;
    }
    std::vector<uint8_t> packed;
    if (shape.layerRecordSize != 0 && !parts.layers.empty()) {
        const uint32_t size = shape.layerRecordSize;
        packed.resize(size_t{size} * parts.layers.size());
        for (size_t i = 0; i < parts.layers.size(); ++i) {
            parts.layers[i].structSize = size;
            std::memcpy(packed.data() + i * size, &parts.layers[i], std::min<size_t>(size, sizeof(PxSaveLayer)));
        }
        parts.request.layers = reinterpret_cast<const PxSaveLayer*>(packed.data());
    }
    run.rc = pxSaveDocument(&parts.request);
    return run;
}

std::string manifestOf(const DocShape& shape, const std::string& path) {
    nlohmann::json doc = {
        {"path", path},
        {"version", shape.version},
        {"colorMode", shape.colorMode},
        {"depth", shape.depth},
        {"width", shape.width},
        {"height", shape.height},
        {"alpha", shape.alpha},
        {"seed", shape.seed},
        {"srgb", shape.srgb},
        {"compression", shape.compression},
        {"xResolution", shape.xResolution == 0 ? 72 : shape.xResolution},
    };
    std::string hex;
    for (uint8_t b : shape.profile) {
        static const char* digits = "0123456789abcdef";
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    doc["profile"] = hex;
    nlohmann::json layers = nlohmann::json::array();
    for (const DocLayer& l : shape.layers) {
        layers.push_back({{"name", l.name},
                          {"left", l.left},
                          {"top", l.top},
                          {"width", l.width},
                          {"height", l.height},
                          {"alpha", l.alpha},
                          {"opacity", l.opacity},
                          {"clipping", l.clipping},
                          {"hidden", (l.flags & 2) != 0},
                          {"blend", l.blend},
                          {"kind", l.kind},
                          {"seed", l.seed}});
        if (l.mask) {
            layers.back()["mask"] = {{"left", l.maskLeft},     {"top", l.maskTop},         {"width", l.maskWidth},
                                     {"height", l.maskHeight}, {"default", l.maskDefault}, {"flags", l.maskFlags},
                                     {"seed", l.maskSeed}};
        }
    }
    doc["layers"] = layers;
    return doc.dump();
}

}  // namespace doctest

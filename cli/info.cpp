#include "info.h"

#include "failure.h"
#include "json_writer.h"

#include <px/results.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace pxcli {
namespace {

constexpr unsigned char kSentinelByte = 0xA5;

int32_t sentinel32() {
    int32_t v;
    std::memset(&v, kSentinelByte, sizeof v);
    return v;
}

struct Field {
    const char* name;
    int32_t FileInfo::*member;
};

// The fields in the order they are printed; sizeInBytes and compressionName
// go between height/bitsPerPixel and pageCount.
constexpr Field kLeadingFields[] = {
    {"format", &FileInfo::format},
    {"width", &FileInfo::width},
    {"height", &FileInfo::height},
    {"bitsPerPixel", &FileInfo::bitsPerPixel},
};
constexpr Field kTrailingFields[] = {
    {"pageCount", &FileInfo::pageCount},     {"pixelOrder", &FileInfo::pixelOrder},
    {"infoFlags", &FileInfo::infoFlags},     {"xResolution", &FileInfo::xResolution},
    {"yResolution", &FileInfo::yResolution}, {"layerCount", &FileInfo::layerCount},
};

struct LayerRow {
    int32_t index;
    std::optional<int64_t> width, height, left, top;
};

struct Report {
    ReportedInfo main;
    std::optional<int32_t> layer;
    std::optional<int64_t> layerLeft, layerTop;
    std::vector<LayerRow> layers;
    int32_t result = RC_FAILURE;
};

void writeJson(const Report& r) {
    JsonWriter j;
    j.beginObject();
    for (const Field& f : kLeadingFields) {
        j.key(f.name);
        j.number(r.main.field(f.member));
    }
    j.key("sizeInBytes");
    j.number(r.main.sizeInBytes());
    j.key("compressionName");
    j.string(r.main.compressionName());
    for (const Field& f : kTrailingFields) {
        j.key(f.name);
        j.number(r.main.field(f.member));
    }
    if (r.layer) {
        j.key("layer");
        j.beginObject();
        j.key("left");
        j.number(r.layerLeft);
        j.key("top");
        j.number(r.layerTop);
        j.endObject();
    } else {
        j.key("layers");
        j.beginArray();
        for (const LayerRow& l : r.layers) {
            j.beginObject();
            j.key("index");
            j.number(l.index);
            j.key("width");
            j.number(l.width);
            j.key("height");
            j.number(l.height);
            j.key("left");
            j.number(l.left);
            j.key("top");
            j.number(l.top);
            j.endObject();
        }
        j.endArray();
    }
    j.key("result");
    j.string(resultName(r.result));
    j.endObject();
    std::printf("%s\n", j.text().c_str());
}

std::string shown(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

void writeText(const Report& r) {
    for (const Field& f : kLeadingFields) std::printf("%s: %s\n", f.name, shown(r.main.field(f.member)).c_str());
    std::printf("sizeInBytes: %s\n", shown(r.main.sizeInBytes()).c_str());
    std::printf("compressionName: %s\n", r.main.compressionName().value_or("-").c_str());
    for (const Field& f : kTrailingFields) std::printf("%s: %s\n", f.name, shown(r.main.field(f.member)).c_str());
    if (r.layer) {
        std::printf("layer.left: %s\nlayer.top: %s\n", shown(r.layerLeft).c_str(), shown(r.layerTop).c_str());
        return;
    }
    for (const LayerRow& l : r.layers)
        std::printf("layer %d: width %s, height %s, left %s, top %s\n", l.index, shown(l.width).c_str(),
                    shown(l.height).c_str(), shown(l.left).c_str(), shown(l.top).c_str());
}

// Describes each layer with its own fltInfo call; stops at the first failure.
void collectLayers(const FilterModule& module, const KernelFile& file, const std::string& path,
                       Report& r, std::optional<Failure>& failure) {
    std::optional<int64_t> count = r.main.field(&FileInfo::layerCount);
    for (int32_t i = 0; count && i < *count; ++i) {
        LayerRow row{i, {}, {}, {}, {}};
        ReportedInfo li = queryInfo(module, file, i, &row.left, &row.top);
        if (li.result != RC_SUCCESS) {
            r.result = li.result;
            failure.emplace(path, "layer " + std::to_string(i) + ": " + resultText(li.result), li.result);
            return;
        }
        row.width = li.field(&FileInfo::width);
        row.height = li.field(&FileInfo::height);
        r.layers.push_back(row);
    }
}

}  // namespace

ReportedInfo::ReportedInfo() { std::memset(&info, kSentinelByte, sizeof info); }

std::optional<int64_t> ReportedInfo::field(int32_t FileInfo::*member) const {
    int32_t v = info.*member;
    if (v == sentinel32()) return std::nullopt;
    return v;
}

std::optional<int64_t> ReportedInfo::sizeInBytes() const {
    if (info.sizeInBytes == static_cast<uint32_t>(sentinel32())) return std::nullopt;
    return info.sizeInBytes;
}

std::optional<std::string> ReportedInfo::compressionName() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(info.compressionName);
    bool untouched = true;
    for (size_t i = 0; i < sizeof info.compressionName; ++i) untouched = untouched && bytes[i] == kSentinelByte;
    if (untouched) return std::nullopt;
    return utf8FromUtf16(info.compressionName, PX_COMPRESSION_NAME_UNITS);
}

ReportedInfo queryInfo(const FilterModule& module, const KernelFile& file, std::optional<int32_t> layer,
                       std::optional<int64_t>* left, std::optional<int64_t>* top) {
    ReportedInfo reported;
    LayerInfo layerInfo;
    std::memset(&layerInfo, kSentinelByte, sizeof layerInfo);
    layerInfo.structSize = PX_LAYERINFO_STRUCT_SIZE;
    layerInfo.transparency = nullptr;
    LoadRequest options{};
    options.layerIndex = layer.value_or(0);
    options.layerInfo = &layerInfo;
    InfoRequest request{};
    request.file = file.handle();
    request.fileInfo = &reported.info;
    request.loadOptions = layer ? &options : nullptr;
    reported.result = module.info(&request);
    if (layer) {
        if (layerInfo.left != sentinel32()) *left = layerInfo.left;
        if (layerInfo.top != sentinel32()) *top = layerInfo.top;
    }
    return reported;
}

int runInfo(const InfoOptions& o) {
    FilterModule module;
    KernelFile file = KernelFile::openForReading(o.file);
    Report r;
    r.layer = o.layer;
    std::optional<Failure> failure;
    r.main = queryInfo(module, file, o.layer, &r.layerLeft, &r.layerTop);
    r.result = r.main.result;
    if (r.result != RC_SUCCESS) {
        failure.emplace(o.file, resultText(r.result), r.result);
    } else if (o.layer) {
        std::optional<int64_t> count = r.main.field(&FileInfo::layerCount);
        if (*o.layer < 0 || !count || *o.layer >= *count) {
            r.result = RC_LAYER_INDEX;
            failure.emplace(o.file,
                            "no layer " + std::to_string(*o.layer) + " (the file has " +
                                (count ? std::to_string(*count) : std::string("no")) + " layers)",
                            RC_LAYER_INDEX);
        }
    } else {
        collectLayers(module, file, o.file, r, failure);
    }
    if (o.json) writeJson(r);
    else if (!failure) writeText(r);
    std::fflush(stdout);
    if (failure) throw *failure;
    return 0;
}

}  // namespace pxcli

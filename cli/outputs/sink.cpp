#include "outputs/sink.h"

#include "support/failure.h"

#include <utility>

namespace pxcli {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = s[s.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

}  // namespace

OutputKind outputKind(const std::string& out, const std::string& format) {
    if (!format.empty()) {
        const std::pair<const char*, OutputKind> kinds[] = {
            {"png", OutputKind::Png}, {"pam", OutputKind::Pam},  {"ppm", OutputKind::Ppm},
            {"pgm", OutputKind::Pgm}, {"jpg", OutputKind::Jpeg}, {"tif", OutputKind::Tiff},
            {"raw", OutputKind::Raw}, {"pfm", OutputKind::Pfm},  {"exr", OutputKind::Exr}};
        for (const auto& [name, kind] : kinds)
            if (format == name) return kind;
        throw UsageError("unknown --format '" + format + "'");
    }
    if (out == "null:") return OutputKind::Null;
    if (endsWith(out, ".jpg") || endsWith(out, ".jpeg")) return OutputKind::Jpeg;
    if (endsWith(out, ".tif") || endsWith(out, ".tiff")) return OutputKind::Tiff;
    if (endsWith(out, ".raw")) return OutputKind::Raw;
    if (endsWith(out, ".png")) return OutputKind::Png;
    if (endsWith(out, ".pam")) return OutputKind::Pam;
    if (endsWith(out, ".ppm")) return OutputKind::Ppm;
    if (endsWith(out, ".pgm")) return OutputKind::Pgm;
    if (endsWith(out, ".pfm")) return OutputKind::Pfm;
    if (endsWith(out, ".exr")) return OutputKind::Exr;
    throw UsageError(
        "OUT must end in .png, .pam, .ppm, .pgm, .jpg, .tif, .pfm, .exr or .raw, or be null: (or - with --format)");
}

const char* extensionOf(OutputKind kind) {
    switch (kind) {
        case OutputKind::Png: return "png";
        case OutputKind::Pam: return "pam";
        case OutputKind::Ppm: return "ppm";
        case OutputKind::Pgm: return "pgm";
        case OutputKind::Jpeg: return "jpg";
        case OutputKind::Tiff: return "tif";
        case OutputKind::Raw: return "raw";
        case OutputKind::Pfm: return "pfm";
        case OutputKind::Exr: return "exr";
        case OutputKind::Null: break;
    }
    return "";
}

std::unique_ptr<RowSink> makeSink(OutputKind kind, const std::string& out, const ImageShape& shape,
                                  uint64_t rawRowBytes) {
    switch (kind) {
        case OutputKind::Null: return makeNullSink();
        case OutputKind::Raw: return makeRawSink(out, rawRowBytes);
        case OutputKind::Png: return makePngSink(out, shape);
        case OutputKind::Jpeg: return makeJpegSink(out, shape);
        case OutputKind::Tiff: return makeTiffSink(out, shape);
        case OutputKind::Pfm: return makePfmSink(out, shape);
        case OutputKind::Exr: return makeExrSink(out, shape);
        default: return makeNetpbmSink(kind, out, shape);
    }
}

}  // namespace pxcli

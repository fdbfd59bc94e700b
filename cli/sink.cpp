#include "sink.h"

#include "failure.h"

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

OutputKind outputKind(const std::string& out) {
    if (out == "null:") return OutputKind::Null;
    if (endsWith(out, ".raw")) return OutputKind::Raw;
    if (endsWith(out, ".png")) return OutputKind::Png;
    if (endsWith(out, ".pam")) return OutputKind::Pam;
    if (endsWith(out, ".ppm")) return OutputKind::Ppm;
    if (endsWith(out, ".pgm")) return OutputKind::Pgm;
    throw UsageError("OUT must end in .png, .pam, .ppm, .pgm or .raw, or be null:");
}

std::unique_ptr<RowSink> makeSink(OutputKind kind, const std::string& out, const ImageShape& shape,
                                  uint64_t rawRowBytes) {
    switch (kind) {
        case OutputKind::Null: return makeNullSink();
        case OutputKind::Raw: return makeRawSink(out, rawRowBytes);
        case OutputKind::Png: return makePngSink(out, shape);
        default: return makeNetpbmSink(kind, out, shape);
    }
}

}  // namespace pxcli

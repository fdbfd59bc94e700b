/*
 * Learns a document's version, mode, depth and channels, and puts a refusal into words.
 * documentForm takes the module's description and opens the file only without one. refusalText
 * prefers the module's own failure text, then narrows the cause down from signature to version to
 * sample format. Both read through readHeader and headerOf, which decode without judging the
 * values.
 */
#include "support/document_form.h"

#include "support/failure.h"

#include <px/results.h>

#include <cstring>
#include <fstream>

namespace pxcli {
namespace {

// The header and the length of the colour-mode data after it: what every
// file the module reads begins with.
constexpr size_t kHeaderBytes = 30;

struct Header {
    bool signed8bps = false;
    DocumentForm form;
};

// Joins two big-endian bytes and reinterprets them as signed: 00 08 gives 8, FF FF gives -1 rather
// than 65535.
int32_t signed16(const uint8_t* p) { return int16_t(uint16_t(p[0] << 8 | p[1])); }

Header headerOf(const uint8_t (&b)[kHeaderBytes]) {
    Header h;
    h.signed8bps = std::memcmp(b, "8BPS", 4) == 0;
    h.form.version = b[4] << 8 | b[5];
    h.form.channels = signed16(b + 12);
    h.form.depth = signed16(b + 22);
    h.form.mode = signed16(b + 24);
    return h;
}

// False when the file holds fewer bytes than a header.
bool readHeader(std::ifstream& in, uint8_t (&b)[kHeaderBytes]) {
    return bool(in.read(reinterpret_cast<char*>(b), sizeof b));
}

}  // namespace

DocumentForm documentForm(const std::optional<PxDocumentInfo>& described, const std::string& path) {
    if (described) return DocumentForm{described->version, described->colorMode, described->depth, described->channels};
    std::ifstream in(path, std::ios::binary);
    uint8_t b[kHeaderBytes] = {};
    if (!readHeader(in, b)) throw Failure(path, "file shorter than a PSD header", RC_READ_FAILED);
    return headerOf(b).form;
}

const char* knownModeName(int32_t mode) {
    switch (mode) {
        case colour_mode::kBitmap: return "bitmap";
        case colour_mode::kGrey: return "grey";
        case colour_mode::kIndexed: return "indexed";
        case colour_mode::kRgb: return "RGB";
        case colour_mode::kCmyk: return "CMYK";
        case colour_mode::kMultichannel: return "multichannel";
        case colour_mode::kDuotone: return "duotone";
        case colour_mode::kLab: return "Lab";
        default: return nullptr;
    }
}

std::string modeName(int32_t mode) {
    const char* known = knownModeName(mode);
    return known ? known : "colour mode " + std::to_string(mode);
}

std::string refusalText(const std::string& path, int32_t code) {
    if (std::string named = moduleFailureText(code); !named.empty()) return named;
    const std::string text = resultText(code);
    std::ifstream in(path, std::ios::binary);
    uint8_t b[kHeaderBytes] = {};
    if (!readHeader(in, b)) {
        // A short file is offered as the reason only for these two codes; any other keeps its own
        // text.
        if (code != RC_READ_FAILED && code != RC_BAD_FORMAT) return text;
        // The short read left failbit set, and tellg returns -1 while it is; clearing it lets the
        // seek to the end find the length, say 12.
        in.clear();
        in.seekg(0, std::ios::end);
        return "the file ends after " + std::to_string(static_cast<long long>(in.tellg())) +
               " bytes, inside the PSD header";
    }
    const Header h = headerOf(b);
    const DocumentForm& f = h.form;
    // The signature comes first because the other fields mean nothing in a file of another format.
    if (!h.signed8bps) return "not a PSD file: it does not start with 8BPS";
    if (f.version == 2) return "a version-2 (PSB, large document) file; this module does not read version 2";
    if (f.version != 1) return "version " + std::to_string(f.version) + " is not a PSD version";
    const std::string kind =
        std::to_string(f.depth) + "-bit " + modeName(f.mode) + " with " + std::to_string(f.channels) + " channels";
    // Mode and depth are added only for these codes: a 16-bit Lab file with 3 channels gives the
    // code's text, then ": 16-bit Lab with 3 channels".
    if (code == RC_UNSUPPORTED_IMAGE || code == RC_BAD_FORMAT) {
        if (f.depth == 32) return "32-bit (floating-point) documents are not read by this module (" + kind + ")";
        return text + ": " + kind;
    }
    return text;
}

}  // namespace pxcli

#include "render/effects.h"

#include <px/results.h>

#include <algorithm>
#include <cstring>

#include "host/guards.h"
#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"
#include "render/descriptor.h"

namespace pxpsd {

namespace {

constexpr int64_t kMaxEffectBytes = 4 << 20;

int32_t readSpan(int32_t file, const BlockSpan& span, KrnBlock<uint8_t>& bytes, int64_t& size) {
    size = std::min<int64_t>(span.length, kMaxEffectBytes);
    if (!bytes.allocate(static_cast<uint64_t>(size) + 8)) return RC_NO_MEMORY;
    FileReader in(file);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, span.position); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.read(bytes.get(), size); rc != RC_SUCCESS) return rc;
    return seekTo(in, back);
}

// A colour object in the document's channels, as samples in [0, 1].
bool colorOf(const Descriptor& c, int16_t mode, float (&out)[4]) {
    double r = 0, g = 0, b = 0;
    if (mode == kModeRgb && findDouble(c, "Rd  ", r) && findDouble(c, "Grn ", g) && findDouble(c, "Bl  ", b)) {
        out[0] = static_cast<float>(std::clamp(r / 255.0, 0.0, 1.0));
        out[1] = static_cast<float>(std::clamp(g / 255.0, 0.0, 1.0));
        out[2] = static_cast<float>(std::clamp(b / 255.0, 0.0, 1.0));
        return true;
    }
    double grey = 0;
    if ((mode == kModeGrayscale || mode == kModeDuotone) && findDouble(c, "Gry ", grey)) {
        out[0] = static_cast<float>(std::clamp(1.0 - grey / 100.0, 0.0, 1.0));
        return true;
    }
    return false;
}

// Effect blend modes are named by enumeration ids; those of four letters
// map to layer keys.
void modeKey(const char (&id)[4], char (&key)[4]) {
    struct Pair {
        char id[5], key[5];
    };
    static constexpr Pair kPairs[] = {{"Nrml", "norm"}, {"Dslv", "diss"}, {"Drkn", "dark"}, {"Mltp", "mul "},
                                      {"CBrn", "idiv"}, {"Lghn", "lite"}, {"Scrn", "scrn"}, {"CDdg", "div "},
                                      {"Ovrl", "over"}, {"SftL", "sLit"}, {"HrdL", "hLit"}, {"Dfrn", "diff"},
                                      {"Xclu", "smud"}, {"H   ", "hue "}, {"Strt", "sat "}, {"Clr ", "colr"},
                                      {"Lmns", "lum "}};
    std::memcpy(key, "norm", 4);
    for (const Pair& p : kPairs)
        if (std::memcmp(p.id, id, 4) == 0) std::memcpy(key, p.key, 4);
}

}  // namespace

int32_t readLayerEffects(int32_t file, const TreeNode& node, int16_t mode, LayerEffects& effects) {
    effects = LayerEffects{};
    if (!node.effects.present() || node.effects.length < 8) return RC_SUCCESS;
    KrnBlock<uint8_t> bytes;
    int64_t size = 0;
    if (int32_t rc = readSpan(file, node.effects, bytes, size); rc != RC_SUCCESS) return rc;
    const uint8_t* end = bytes.get() + size;
    // Object-effects version and descriptor version come first.
    const Descriptor top = readDescriptor(bytes.get() + 8, end);
    bool master = true;
    findBool(top, "masterFXSwitch", master);
    if (!master) return RC_SUCCESS;
    Descriptor fill;
    bool enabled = false;
    if (findObject(top, "SoFi", fill) && findBool(fill, "enab", enabled) && enabled) {
        Descriptor color;
        if (findObject(fill, "Clr ", color) && colorOf(color, mode, effects.overlayColor)) {
            effects.colorOverlay = true;
            double opacity = 100;
            findDouble(fill, "Opct", opacity);
            effects.overlayOpacity = static_cast<float>(std::clamp(opacity / 100.0, 0.0, 1.0));
            char id[4] = {'N', 'r', 'm', 'l'};
            findEnum(fill, "Md  ", id);
            modeKey(id, effects.overlayMode);
        }
    }
    return RC_SUCCESS;
}

int32_t readFillColor(int32_t file, const TreeNode& node, int16_t mode, float (&color)[4], bool& found) {
    found = false;
    if (std::memcmp(node.kindKey, "SoCo", 4) != 0 || node.kindBlock.length < 8) return RC_SUCCESS;
    KrnBlock<uint8_t> bytes;
    int64_t size = 0;
    if (int32_t rc = readSpan(file, node.kindBlock, bytes, size); rc != RC_SUCCESS) return rc;
    const Descriptor top = readDescriptor(bytes.get() + 4, bytes.get() + size);  // after the version
    Descriptor c;
    found = findObject(top, "Clr ", c) && colorOf(c, mode, color);
    return RC_SUCCESS;
}

}  // namespace pxpsd

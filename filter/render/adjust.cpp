#include "render/adjust.h"

#include <px/results.h>

#include <cstring>

#include "psd/layout.h"

namespace pxpsd {

namespace {

enum AdjustKind : int32_t { kAdjustNone = 0, kAdjustInvert = 1 };

bool keyIs(const char* key, const char (&name)[5]) { return std::memcmp(key, name, 4) == 0; }

}  // namespace

int32_t readAdjustment(int32_t file, const TreeNode& node, int16_t mode, int32_t colorChannels,
                       Adjustment& adjustment) {
    (void)file;
    (void)mode;
    (void)colorChannels;
    adjustment.kind = kAdjustNone;
    if (keyIs(node.kindKey, "nvrt")) adjustment.kind = kAdjustInvert;
    return RC_SUCCESS;
}

void applyAdjustment(const Adjustment& adjustment, float* color, int32_t colorChannels) {
    switch (adjustment.kind) {
        case kAdjustInvert:
            for (int32_t k = 0; k < colorChannels; ++k) color[k] = 1.0f - color[k];
            return;
        default: return;
    }
}

}  // namespace pxpsd

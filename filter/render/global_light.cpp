#include "render/global_light.h"

#include <px/results.h>

#include <algorithm>
#include <cstring>

#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr uint16_t kResourceGlobalAngle = 1037;
constexpr uint16_t kResourceGlobalAltitude = 1049;

}  // namespace

int32_t readGlobalLight(int32_t file, GlobalLight& light) {
    light = GlobalLight{};
    FileReader in(file);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, kColorModeLengthPos); rc != RC_SUCCESS) return rc;
    uint32_t colorModeLength = 0, sectionLength = 0;
    if (int32_t rc = in.readU32(colorModeLength); rc != RC_SUCCESS) return rc;
    if (int32_t rc = skipBytes(in, colorModeLength); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU32(sectionLength); rc != RC_SUCCESS) return rc;
    int64_t pos = 0;
    if (int32_t rc = tellPosition(in, pos); rc != RC_SUCCESS) return rc;
    const int64_t end = pos + sectionLength;
    // Blocks: signature, id, a Pascal name padded to even, a size, the data
    // padded to even. A block that does not fit ends the walk.
    while (end - pos >= 12) {
        if (int32_t rc = seekTo(in, pos); rc != RC_SUCCESS) return rc;
        uint8_t head[7];
        if (int32_t rc = in.read(head, sizeof head); rc != RC_SUCCESS) return rc;
        if (std::memcmp(head, kResourceSignature, 4) != 0) break;
        const uint16_t id = loadU16(head + 4);
        const int64_t name = (1 + int64_t{head[6]} + 1) / 2 * 2;
        if (end - pos - 6 - name < 4) break;
        if (int32_t rc = seekTo(in, pos + 6 + name); rc != RC_SUCCESS) return rc;
        uint32_t size = 0;
        if (int32_t rc = in.readU32(size); rc != RC_SUCCESS) return rc;
        const int64_t data = pos + 6 + name + 4;
        if (size > static_cast<uint64_t>(end - data)) break;
        if ((id == kResourceGlobalAngle || id == kResourceGlobalAltitude) && size >= 4) {
            int32_t value = 0;
            if (int32_t rc = in.readI32(value); rc != RC_SUCCESS) return rc;
            if (id == kResourceGlobalAngle) light.angle = static_cast<float>(std::clamp(value, -360, 360));
            else light.altitude = static_cast<float>(std::clamp(value, 0, 90));
        }
        pos = data + (int64_t{size} + 1) / 2 * 2;
    }
    return seekTo(in, back);
}

}  // namespace pxpsd

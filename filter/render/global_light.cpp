#include "render/global_light.h"

#include <px/results.h>

#include <algorithm>

#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

// A resource holding one signed 32-bit value; false when absent or short.
int32_t readSigned(FileReader& in, const ResourceSpan& span, int32_t& value, bool& found) {
    found = false;
    if (!span.present() || span.size < 4) return RC_SUCCESS;
    if (int32_t rc = seekTo(in, span.position); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(value); rc != RC_SUCCESS) return rc;
    found = true;
    return RC_SUCCESS;
}

}  // namespace

int32_t readGlobalLight(int32_t file, uint16_t version, const ResourceMap& resources, GlobalLight& light) {
    light = GlobalLight{};
    FileReader in(file, version);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    int32_t value = 0;
    bool found = false;
    if (int32_t rc = readSigned(in, resources.globalAngle, value, found); rc != RC_SUCCESS) return rc;
    if (found) light.angle = static_cast<float>(std::clamp(value, -360, 360));
    if (int32_t rc = readSigned(in, resources.globalAltitude, value, found); rc != RC_SUCCESS) return rc;
    if (found) light.altitude = static_cast<float>(std::clamp(value, 0, 90));
    return seekTo(in, back);
}

}  // namespace pxpsd

#include "render/contour.h"

#include <algorithm>
#include <cmath>

#include "psd/limits.h"
#include "render/adjust_parts.h"

namespace pxpsd {

bool readEffectContour(const Descriptor& fx, float (&table)[kContourSize]) {
    Descriptor contour, point;
    DescriptorList points;
    if (!findObject(fx, "TrnS", contour) || !findList(contour, "Crv ", points)) return false;
    int32_t in[limits::kMaxSplinePoints], out[limits::kMaxSplinePoints];
    int32_t n = 0;
    bool straight = true;
    ListReader reader(points);
    for (uint32_t k = 0; k < points.count; ++k) {
        double x = 0, y = 0;
        bool isObject = false;
        if (n == limits::kMaxSplinePoints || !reader.next(point, isObject) || !isObject ||
            !findDouble(point, "Hrzn", x) || !findDouble(point, "Vrtc", y))
            return false;
        in[n] = static_cast<int32_t>(std::lround(std::clamp(x, 0.0, 255.0)));
        out[n] = static_cast<int32_t>(std::lround(std::clamp(y, 0.0, 255.0)));
        if (n > 0 && in[n] <= in[n - 1]) return false;
        straight = straight && in[n] == out[n];
        ++n;
    }
    // The straight line from black to white is the default: nothing to do.
    if (n < 2 || (straight && in[0] == 0 && in[n - 1] == 255)) return false;
    splineTable(in, out, n, table);
    return true;
}

float contourAt(const float (&table)[kContourSize], float v) {
    const float at = std::clamp(v, 0.0f, 1.0f) * (kContourSize - 1);
    const int32_t i = std::min(static_cast<int32_t>(at), kContourSize - 2);
    const float t = at - static_cast<float>(i);
    return table[i] + (table[i + 1] - table[i]) * t;
}

}  // namespace pxpsd

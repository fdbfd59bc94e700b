// The document's global light (image resources 1037 and 1049): the angle
// and altitude of every effect that follows it ('uglg').
#pragma once

#include <cstdint>

namespace pxpsd {

struct GlobalLight {
    float angle = 120.0f;    // degrees, counter-clockwise from the right
    float altitude = 30.0f;  // degrees
};

// Reads both from the image resources; what is absent or does not fit
// keeps the default.
int32_t readGlobalLight(int32_t file, GlobalLight& light);

}  // namespace pxpsd

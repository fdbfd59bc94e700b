// The document's global light (image resources 1037 and 1049): the angle
// and altitude of every effect that follows it ('uglg').
#pragma once

#include <cstdint>

#include "psd/resources.h"

namespace pxpsd {

struct GlobalLight {
    float angle = 120.0f;    // degrees, counter-clockwise from the right
    float altitude = 30.0f;  // degrees
};

// Reads both from the mapped image resources; what is absent or too short
// keeps the default.
int32_t readGlobalLight(int32_t file, uint16_t version, const ResourceMap& resources, GlobalLight& light);

}  // namespace pxpsd

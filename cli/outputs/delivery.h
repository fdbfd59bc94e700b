// Pixels through the module's extension interface (pxLoadPixels): any
// source, at 8 or 16 bits or in floats, written to an image file in the form
// the module reports before its first row.
#pragma once

#include "outputs/sink.h"
#include "support/host.h"
#include "support/progress.h"

#include <px/extension.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pxcli {

struct Delivery {
    int32_t source = PX_SOURCE_COMPOSITE;
    int32_t layerIndex = 0;
    int32_t sampleFormat = PX_SAMPLE_U8;
    int32_t space = PX_SPACE_DISPLAY;
    int32_t color = PX_COLOR_DEFAULT;
    uint32_t flags = 0;
    // 16-bit samples written at 8 bits, rounded as every other 8-bit
    // output of a 16-bit document (v x 255 / 65535).
    bool reduceTo8 = false;
};

struct DeliveryOutcome {
    int32_t result = RC_FAILURE;
    uint32_t rows = 0;    // rows written
    uint32_t height = 0;  // as the module announced it
};

// Writes the delivered rows to out (a sink of kind made at the first row;
// shape gives everything but the size and form, which come from the
// module). A failure of the output throws; the module's result is returned,
// so that a caller may try another way when no row came.
DeliveryOutcome deliverPixels(const FilterModule& module, PxDocument* document, const Delivery& ask, OutputKind kind,
                              const std::string& out, const ImageShape& shape, Progress* progress);

// The embedded ICC profile; empty when there is none or the module has no way to give it.
std::vector<uint8_t> embeddedProfile(const FilterModule& module, PxDocument* document);

// The layer's description; empty when the module does not describe layers.
std::optional<PxLayerDescription> describeLayer(const FilterModule& module, PxDocument* document, int32_t index);

// Names for records stored without one, as Photoshop names new ones:
// "Layer N" and "Group N" counted from the bottom, "</Layer group>" for a
// folder's marker; a stored name is kept. Records in file order.
std::vector<std::string> panelNames(const std::vector<PxLayerDescription>& records);

// "pixel", "group", "group end", "adjustment", ...
const char* layerKindName(int32_t kind);

// What to ask the module for: floats for .pfm/.exr, 16 bits from a
// document deeper than 8 (reduced here when the output takes 8 bits), else 8.
Delivery samplesFor(OutputKind kind, int32_t documentDepth, bool depth8);

// The user's colour wishes, and what they come to for one document.
struct ColourChoice {
    bool noIcc = false;   // CMYK by the classic formula even with a profile
    bool toSrgb = false;  // RGB and grey converted through their profile too
};
struct ColourPlan {
    int32_t color = PX_COLOR_DEFAULT;
    int32_t space = PX_SPACE_DISPLAY;
    bool carryProfile = false;  // the output keeps the document's profile
    std::string unavailable;    // set when a wanted conversion cannot be made
};
ColourPlan planColour(const FilterModule& module, const PxDocumentInfo& doc, OutputKind kind, const ColourChoice& c);

// The document's profile for the plan (empty when neither used nor
// carried). A profile that cannot serve the document (unreadable, or made
// for another colour space) is neither used nor carried; with name set, one
// line on stderr says why.
std::vector<uint8_t> profileFor(const FilterModule& module, PxDocument* document, const PxDocumentInfo& doc,
                                ColourPlan& plan, const std::string& name);

// Whether an output of this kind keeps a transparency channel.
bool keepsAlpha(OutputKind kind);

}  // namespace pxcli

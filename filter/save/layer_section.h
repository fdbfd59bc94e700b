// The layer and mask information section of a save that carries layers: the
// layer records, then every layer's channels run-length coded. Lengths known
// only at the end are written as placeholders and patched in place.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "psd/layout.h"
#include "psd/stream.h"

namespace pxpsd {

// Writes the whole section at the current position: for a request without a
// layer list the empty section, else the layers of request->layerList
// described by request->layerInfos (or covering the image when that is
// null). Everything that can be refused is refused before the first byte is
// written. On success the file stands at the end of the section. `widths`
// are those of the file's version.
int32_t writeLayerSection(FileWriter& out, const SaveRequest* request, const VersionWidths& widths);

// The longest side of any layer bitmap in the request's list (displayed
// size), 0 without layers: a layer longer than a version-1 side makes the
// file version 2.
int32_t largestLayerSide(const SaveRequest* request, int32_t& side);

// Largest unicode-name block: head, unit count and every unit of the name,
// padded to the block alignment.
inline constexpr int32_t kUnicodeNameBlockMaxBytes =
    kTaggedBlockHeadBytes + ((4 + 2 * PX_LAYER_NAME_UNITS + kTaggedBlockAlignment - 1) /
                             kTaggedBlockAlignment) * kTaggedBlockAlignment;

// A layer's name as its record carries it.
struct LayerName {
    uint8_t field[kLayerNameFieldBytes];      // length byte 255, text, zero fill
    uint8_t block[kUnicodeNameBlockMaxBytes];  // "8BIM" "luni" block
    int32_t blockBytes;                        // the block's size in bytes
};

// The name of layer `index`: the host's UTF-16 name as multi-byte text cut
// to 255 bytes at a character boundary, or "MORV" and the index in three
// columns when there is no name to use (no info, an empty name, unpaired
// surrogates, a name that converts to nothing). Every name also goes into
// the unicode block, which keeps it whole.
void prepareLayerName(const LayerInfo* info, int32_t index, LayerName& out);

}  // namespace pxpsd

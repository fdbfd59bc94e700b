// A layer's name as its record stores it: a Pascal name field, then a
// unicode-name block that keeps the whole name however the field cuts it.
// Both entry points name their layers through this one encoder; they differ
// only in where the text comes from and in the form of the field.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/layout.h"
#include "psd/stream.h"

namespace pxpsd {

class LayerName {
public:
    // UTF-8 text, kept to limits::kMaxNameBytes (cut at a character); the
    // field holds the first 255 bytes of it, cut the same way.
    int32_t fromUtf8(const char* text);
    // The host's UTF-16 name (up to PX_LAYER_NAME_UNITS units or a zero) as
    // multi-byte text cut to 255 bytes at a character; or "MORV" and `index`
    // in three columns when there is no name to use (none, empty, unpaired
    // surrogates, a name that converts to nothing), then in the block too.
    int32_t fromUtf16(const char16_t* name, int32_t index);

    // The field's size: `fixed` is the 256-byte field that always claims
    // 255 bytes (text, zero fill); otherwise the length byte and the text
    // padded to 4.
    int32_t fieldBytes(bool fixed) const;
    int32_t blockBytes() const { return kTaggedBlockHeadBytes + blockData(); }
    int32_t write(FileWriter& out, bool fixed) const;

private:
    int32_t blockData() const;
    int32_t takeUnits(const char16_t* units, int32_t count);

    uint8_t text_[kLayerNameTextBytes] = {};
    int32_t textBytes_ = 0;
    int32_t units_ = 0;
    KrnBlock<char16_t> wide_;
};

}  // namespace pxpsd

#include "save/layer_name.h"

#include <px/kernel.h>
#include <px/records.h>
#include <px/results.h>

#include <cstring>

#include "psd/keys.h"
#include "psd/limits.h"

namespace pxpsd {

namespace {

constexpr char kDefaultNamePrefix[4] = {'M', 'O', 'R', 'V'};
constexpr int32_t kDefaultNameColumns = 3;

int32_t alignUp(int32_t n, int32_t a) { return (n + a - 1) / a * a; }

// The longest prefix of at most `limit` bytes that ends on a character
// boundary: a cut never leaves half a character behind.
int32_t cutAtCharacter(const char* text, int32_t bytes, int32_t limit) {
    if (bytes <= limit) return bytes;
    int32_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// The bytes of a zero-ended text that are used: at most `limit`, cut where
// a character begins.
int32_t cutText(const char* text, int32_t limit) {
    int32_t n = 0;
    while (n <= limit && text[n] != 0) ++n;
    return cutAtCharacter(text, n, limit);
}

int32_t nameUnits(const char16_t* name) {
    int32_t n = 0;
    while (n < PX_LAYER_NAME_UNITS && name[n] != 0) ++n;
    return n;
}

bool surrogatesPaired(const char16_t* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF;
        bool low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
        if (low) return false;
        if (!high) continue;
        if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
        ++i;
    }
    return true;
}

// "MORV" and the index right-aligned in three columns, as a "%3d" would
// give; returns the bytes.
int32_t formatDefaultName(int32_t index, uint8_t* text) {
    std::memcpy(text, kDefaultNamePrefix, sizeof kDefaultNamePrefix);
    char digits[10];
    int32_t n = 0;
    uint32_t v = static_cast<uint32_t>(index);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    int32_t at = sizeof kDefaultNamePrefix;
    for (int32_t k = n; k < kDefaultNameColumns; ++k) text[at++] = ' ';
    while (n > 0) text[at++] = static_cast<uint8_t>(digits[--n]);
    return at;
}

}  // namespace

int32_t LayerName::takeUnits(const char16_t* units, int32_t count) {
    units_ = 0;
    if (count <= 0) return RC_SUCCESS;
    if (!wide_.allocate(uint64_t{2} * static_cast<uint32_t>(count))) return RC_NO_MEMORY;
    std::memcpy(wide_.get(), units, 2 * static_cast<size_t>(count));
    units_ = count;
    return RC_SUCCESS;
}

int32_t LayerName::fromUtf8(const char* text) {
    const int32_t bytes = cutText(text, limits::kMaxNameBytes);
    textBytes_ = cutText(text, kLayerNameTextBytes);
    std::memcpy(text_, text, static_cast<size_t>(textBytes_));
    units_ = 0;
    if (bytes <= 0) return RC_SUCCESS;
    const int32_t needed = KrnMultiByteToWide(text, bytes, nullptr, 0);
    if (needed <= 0) return RC_SUCCESS;
    if (!wide_.allocate(uint64_t{2} * static_cast<uint32_t>(needed))) return RC_NO_MEMORY;
    units_ = KrnMultiByteToWide(text, bytes, wide_.get(), needed);
    return RC_SUCCESS;
}

int32_t LayerName::fromUtf16(const char16_t* name, int32_t index) {
    const int32_t units = name != nullptr ? nameUnits(name) : 0;
    char text[limits::kMaxConvertedNameBytes];
    int32_t bytes = 0;
    if (units > 0 && surrogatesPaired(name, units)) bytes = KrnWideToMultiByte(name, units, text, sizeof text);
    if (bytes > 0) {
        textBytes_ = cutAtCharacter(text, bytes, kLayerNameTextBytes);
        std::memcpy(text_, text, static_cast<size_t>(textBytes_));
        return takeUnits(name, units);
    }
    // The default name goes in the unicode block too: the fixed field always
    // claims 255 bytes, and readers that take the length byte at its word
    // show the zero fill unless a unicode name tells them better.
    textBytes_ = formatDefaultName(index, text_);
    char16_t wide[kLayerNameTextBytes];
    for (int32_t k = 0; k < textBytes_; ++k) wide[k] = text_[k];
    return takeUnits(wide, textBytes_);
}

int32_t LayerName::fieldBytes(bool fixed) const {
    return fixed ? kLayerNameFieldBytes : alignUp(1 + textBytes_, kTaggedBlockAlignment);
}

// The unit count and the units, zero-padded to 4 bytes with the length
// counting the padding, so that readers aligning tagged blocks to 2 or to 4
// both find the next block.
int32_t LayerName::blockData() const { return alignUp(4 + 2 * units_, kTaggedBlockAlignment); }

int32_t LayerName::write(FileWriter& out, bool fixed) const {
    const int32_t field = fieldBytes(fixed);
    int32_t rc = out.writeU8(fixed ? kLayerNameLengthByte : static_cast<uint8_t>(textBytes_));
    if (rc == RC_SUCCESS) rc = out.write(text_, textBytes_);
    if (rc == RC_SUCCESS) rc = out.writeZeros(field - 1 - textBytes_);
    if (rc == RC_SUCCESS) rc = out.write(key::kSignature.data(), 4);
    if (rc == RC_SUCCESS) rc = out.write(key::kUnicodeName.data(), 4);
    if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(blockData()));
    if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(units_));
    for (int32_t k = 0; rc == RC_SUCCESS && k < units_; ++k) rc = out.writeU16(wide_[static_cast<size_t>(k)]);
    if (rc == RC_SUCCESS) rc = out.writeZeros(blockData() - 4 - 2 * units_);
    return rc;
}

}  // namespace pxpsd

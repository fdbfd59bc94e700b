#include "psd/layer_name.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "psd/keys.h"
#include "psd/layout.h"
#include "psd/positioning.h"

namespace pxpsd {

namespace {

constexpr int32_t kMaxNameUnits = PX_LAYER_NAME_UNITS - 1;

struct NameField {
    char bytes[kLayerNameFieldBytes] = {};
    int64_t blocksStart = 0;  // where the additional information begins
};

int32_t readPascalName(FileReader& in, NameField& field) {
    uint32_t maskLength = 0, rangesLength = 0;
    if (int32_t rc = in.readU32(maskLength); rc != RC_SUCCESS) return rc;
    if (int32_t rc = skipBytes(in, maskLength); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU32(rangesLength); rc != RC_SUCCESS) return rc;
    if (int32_t rc = skipBytes(in, rangesLength); rc != RC_SUCCESS) return rc;
    int64_t fieldStart = 0;
    if (int32_t rc = tellPosition(in, fieldStart); rc != RC_SUCCESS) return rc;
    uint8_t length = 0;
    if (int32_t rc = in.readU8(length); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.read(field.bytes, length); rc != RC_SUCCESS) return rc;
    field.bytes[length] = '\0';  // the name also ends at an earlier NUL
    const int64_t fieldBytes = 1 + int64_t{length};
    field.blocksStart =
        fieldStart + (fieldBytes + kTaggedBlockAlignment - 1) / kTaggedBlockAlignment * kTaggedBlockAlignment;
    return RC_SUCCESS;
}

// Reads the 'luni' block's text whose data (count, then UTF-16BE units)
// start at `data` and run `length` bytes.
bool readUnicodeName(FileReader& in, int64_t length, char16_t (&name)[PX_LAYER_NAME_UNITS]) {
    uint32_t units = 0;
    if (length < 4 || in.readU32(units) != RC_SUCCESS) return false;
    if (int64_t{units} * 2 > length - 4) return false;
    const int64_t kept = units < kMaxNameUnits ? units : kMaxNameUnits;
    uint8_t bytes[kMaxNameUnits * 2];
    if (in.read(bytes, kept * 2) != RC_SUCCESS) return false;
    for (int64_t k = 0; k < kept; ++k) name[k] = static_cast<char16_t>(loadU16(bytes + 2 * k));
    name[kept] = u'\0';
    return true;
}

// Walks the tagged blocks between `pos` and `end`; false when there is no
// well-formed 'luni' block before the list stops making sense.
bool findUnicodeName(FileReader& in, int64_t pos, int64_t end, char16_t (&name)[PX_LAYER_NAME_UNITS]) {
    while (end - pos >= kTaggedBlockHeadBytes) {
        uint8_t head[kTaggedBlockHeadBytes];
        if (seekTo(in, pos) != RC_SUCCESS || in.read(head, sizeof head) != RC_SUCCESS) return false;
        if (!key::kSignature.is(head) && !key::kLongSignature.is(head)) return false;
        const int64_t data = pos + kTaggedBlockHeadBytes;
        const int64_t length = loadU32(head + 8);
        if (length > end - data) return false;
        if (key::kUnicodeName.is(head + 4)) return readUnicodeName(in, length, name);
        pos = data + length;
    }
    return false;
}

// Copies a name up to and including its NUL.
void copyName(char16_t (&to)[PX_LAYER_NAME_UNITS], const char16_t (&from)[PX_LAYER_NAME_UNITS]) {
    for (int32_t k = 0; k < PX_LAYER_NAME_UNITS; ++k) {
        to[k] = from[k];
        if (from[k] == u'\0') return;
    }
}

}  // namespace

int32_t readLayerName(FileReader& in, int64_t extraStart, uint32_t extraLength, char16_t (&name)[PX_LAYER_NAME_UNITS]) {
    NameField field;
    if (int32_t rc = readPascalName(in, field); rc != RC_SUCCESS) return rc;
    char16_t wide[PX_LAYER_NAME_UNITS] = {};
    if (findUnicodeName(in, field.blocksStart, extraStart + extraLength, wide)) {
        copyName(name, wide);
        return RC_SUCCESS;
    }
    if (KrnMultiByteToWide(field.bytes, -1, wide, PX_LAYER_NAME_UNITS) == 0) return RC_FAILURE;
    copyName(name, wide);
    return RC_SUCCESS;
}

}  // namespace pxpsd

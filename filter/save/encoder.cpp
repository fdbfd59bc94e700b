#include "save/encoder.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "host/guards.h"
#include "psd/layout.h"

namespace pxpsd {

namespace {

constexpr int32_t kMaxLiteral = 127;
constexpr int32_t kMaxRepeatExtra = 126;  // bytes after the first of a repeat

// Equal neighbours following row[i], at most kMaxRepeatExtra.
int32_t runAfter(const uint8_t* row, int32_t n, int32_t i) {
    int32_t r = 0;
    while (r < kMaxRepeatExtra && i + r < n - 1 && row[i + r] == row[i + r + 1]) ++r;
    return r;
}

// Literal bytes are staged, not copied: they are always the `count` input
// bytes just before the current one, so one copy writes the packet.
int32_t emitLiteral(const uint8_t* first, int32_t count, uint8_t* out) {
    out[0] = static_cast<uint8_t>(count - 1);
    std::memcpy(out + 1, first, static_cast<size_t>(count));
    return count + 1;
}

}  // namespace

int32_t packRow(const uint8_t* row, int32_t n, uint8_t* out) {
    int32_t emitted = 0;
    int32_t staged = 0;
    int32_t i = 0;
    while (i < n) {
        int32_t r = runAfter(row, n, i);
        if ((r >= 2 || staged == kMaxLiteral) && staged > 0) {
            emitted += emitLiteral(row + i - staged, staged, out + emitted);
            staged = 0;
        }
        if (r >= 2) {
            out[emitted++] = static_cast<uint8_t>(256 - r);
            out[emitted++] = row[i];
            i += r + 1;
            continue;
        }
        ++staged;
        ++i;
    }
    if (staged > 0) emitted += emitLiteral(row + n - staged, staged, out + emitted);
    return emitted;
}

int32_t writePackedRow(FileWriter& out, const uint8_t* packed, int32_t size, int64_t& tablePos,
                       int64_t& dataPos) {
    // A seek that cannot be made would put the bytes somewhere else in the
    // file, so it fails the row like a short write.
    if (out.seek(dataPos) != dataPos) return RC_WRITE_FAILED;
    int32_t rc = out.write(packed, size);
    if (rc != RC_SUCCESS) return rc;
    dataPos += size;
    if (out.seek(tablePos) != tablePos) return RC_WRITE_FAILED;
    tablePos += kRowSizeEntryBytes;
    return out.writeU16(static_cast<uint16_t>(size));
}

int32_t encodeLayerRow(FileWriter& out, const uint8_t* row, int32_t n, int64_t& tablePos,
                       int64_t& dataPos, int64_t& sectionTotal, int64_t& channelTotal) {
    if (n < 0) return RC_WRITE_FAILED;
    KrnBlock<> packed;
    if (!packed.allocate(n > 0 ? 2 * static_cast<uint64_t>(n) : 1)) return RC_NO_MEMORY;
    int32_t size = packRow(row, n, packed.get());
    int64_t before = dataPos;
    int32_t rc = writePackedRow(out, packed.get(), size, tablePos, dataPos);
    if (dataPos != before) {
        sectionTotal += size;
        channelTotal += size;
    }
    return rc;
}

}  // namespace pxpsd

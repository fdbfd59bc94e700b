// Run-length (PackBits) packing of one row, and the placing of a packed row
// in a channel: its bytes in the data area, its size in the size table. The
// table is never held in memory; each caller carries the two file positions
// from row to row.
#pragma once

#include <cstdint>

#include "psd/stream.h"

namespace pxpsd {

// Largest packed size of an n-byte row: all literal packets of 127 bytes.
inline int64_t packedRowBound(int64_t n) { return n + (n + 126) / 127; }

// A size table entry is read back as a signed 16-bit count.
inline constexpr int64_t kMaxPackedRow = 32767;

// Packs row[0..n) into out (room for at least 2n bytes, or packedRowBound(n))
// and returns the packed size. Literal packets of 1 to 127 bytes, repeat
// packets of 3 to 127 equal bytes; a pair of equal bytes stays literal.
int32_t packRow(const uint8_t* row, int32_t n, uint8_t* out);

// Writes the packed bytes at dataPos and their size at tablePos, advancing
// both. Leaves the file just after the table entry. RC_SUCCESS or
// RC_WRITE_FAILED (a short write, or a position the file cannot reach).
int32_t writePackedRow(FileWriter& out, const uint8_t* packed, int32_t size, int64_t& tablePos, int64_t& dataPos);

// The same with size entries of `entryBytes` (2 in version 1, 4 in
// version 2).
int32_t writePackedRow(FileWriter& out, const uint8_t* packed, int32_t size, int64_t& tablePos, int64_t& dataPos,
                       int32_t entryBytes);

// The layer writer's form: packs into a buffer of its own, places the row and
// adds its packed size to both running totals. RC_SUCCESS, RC_NO_MEMORY or
// RC_WRITE_FAILED; on a failure before the packed bytes are written nothing
// is changed.
int32_t encodeLayerRow(FileWriter& out, const uint8_t* row, int32_t n, int64_t& tablePos, int64_t& dataPos,
                       int64_t& sectionTotal, int64_t& channelTotal);
int32_t encodeLayerRow(FileWriter& out, const uint8_t* row, int32_t n, int64_t& tablePos, int64_t& dataPos,
                       int64_t& sectionTotal, int64_t& channelTotal, int32_t entryBytes);

}  // namespace pxpsd

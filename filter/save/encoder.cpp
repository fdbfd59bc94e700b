#include "save/encoder.h"

#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/guards.h"
#include "psd/layout.h"

namespace pxpsd {

namespace {

constexpr int32_t kMaxLiteral = 127;
constexpr int32_t kMaxRepeat = 127;

// The first position at or after i where three equal bytes begin, or n.
// Every byte before it belongs to a literal, so the search can go sixteen
// positions at a time.
int32_t nextTriple(const uint8_t* row, int32_t n, int32_t i) {
#if defined(__SSE2__)
    for (; i + 18 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 2));
        const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
        if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; i + 2 < n; ++i) {
        if (row[i] == row[i + 1] && row[i + 1] == row[i + 2]) return i;
    }
    return n;
}

// Bytes equal to row[i] from i on, at most kMaxRepeat.
int32_t runFrom(const uint8_t* row, int32_t n, int32_t i) {
    const int32_t limit = n - i < kMaxRepeat ? n - i : kMaxRepeat;
    int32_t len = 1;
#if defined(__SSE2__)
    const __m128i value = _mm_set1_epi8(static_cast<char>(row[i]));
    for (; len + 16 <= limit; len += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + len));
        const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, value)));
        if (equal != 0xFFFFu) return len + __builtin_ctz(~equal);
    }
#endif
    while (len < limit && row[i + len] == row[i]) ++len;
    return len;
}

// Literal packets of up to kMaxLiteral bytes for row[i..end).
int32_t emitLiterals(const uint8_t* row, int32_t i, int32_t end, uint8_t* out) {
    int32_t emitted = 0;
    while (i < end) {
        const int32_t count = end - i < kMaxLiteral ? end - i : kMaxLiteral;
        out[emitted] = static_cast<uint8_t>(count - 1);
        std::memcpy(out + emitted + 1, row + i, static_cast<size_t>(count));
        emitted += count + 1;
        i += count;
    }
    return emitted;
}

}  // namespace

// Packet by packet: the bytes up to the next three equal ones are literal,
// then the run they start is one repeat. A run longer than a packet goes on
// as the next packet when at least three of its bytes are left, else as
// literal bytes.
int32_t packRow(const uint8_t* row, int32_t n, uint8_t* out) {
    int32_t emitted = 0;
    int32_t i = 0;
    while (i < n) {
        const int32_t run = nextTriple(row, n, i);
        emitted += emitLiterals(row, i, run, out + emitted);
        if (run >= n) break;
        const int32_t count = runFrom(row, n, run);
        out[emitted++] = static_cast<uint8_t>(257 - count);
        out[emitted++] = row[run];
        i = run + count;
    }
    return emitted;
}

int32_t writePackedRow(FileWriter& out, const uint8_t* packed, int32_t size, int64_t& tablePos, int64_t& dataPos) {
    return writePackedRow(out, packed, size, tablePos, dataPos, kRowSizeEntryBytes);
}

int32_t writePackedRow(FileWriter& out, const uint8_t* packed, int32_t size, int64_t& tablePos, int64_t& dataPos,
                       int32_t entryBytes) {
    // A seek that cannot be made would put the bytes somewhere else in the
    // file, so it fails the row like a short write.
    if (out.seek(dataPos) != dataPos) return RC_WRITE_FAILED;
    int32_t rc = out.write(packed, size);
    if (rc != RC_SUCCESS) return rc;
    dataPos += size;
    if (out.seek(tablePos) != tablePos) return RC_WRITE_FAILED;
    tablePos += entryBytes;
    return out.writeLength(static_cast<uint64_t>(size), entryBytes);
}

int32_t encodeLayerRow(FileWriter& out, const uint8_t* row, int32_t n, int64_t& tablePos, int64_t& dataPos,
                       int64_t& sectionTotal, int64_t& channelTotal) {
    return encodeLayerRow(out, row, n, tablePos, dataPos, sectionTotal, channelTotal, kRowSizeEntryBytes);
}

int32_t encodeLayerRow(FileWriter& out, const uint8_t* row, int32_t n, int64_t& tablePos, int64_t& dataPos,
                       int64_t& sectionTotal, int64_t& channelTotal, int32_t entryBytes) {
    if (n < 0) return RC_WRITE_FAILED;
    KrnBlock<> packed;
    if (!packed.allocate(n > 0 ? 2 * static_cast<uint64_t>(n) : 1)) return RC_NO_MEMORY;
    int32_t size = packRow(row, n, packed.get());
    int64_t before = dataPos;
    int32_t rc = writePackedRow(out, packed.get(), size, tablePos, dataPos, entryBytes);
    if (dataPos != before) {
        sectionTotal += size;
        channelTotal += size;
    }
    return rc;
}

}  // namespace pxpsd

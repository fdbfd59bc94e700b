/*
 * Moves big-endian values and length fields through kernel file handles, turning short transfers
 * into error codes. The typed calls go through read and write, which hold the whole-count check.
 * Neither class stores a position: it belongs to the handle, so code that moves it for a side trip
 * has to put it back. A length not yet known is written in two steps, reserveLength before the
 * body and patchLength after it, with the same width and the writer standing at the body's end.
 */
#include "psd/stream.h"

namespace pxpsd {

int32_t FileReader::read(void* dst, int64_t count) {
    if (count < 0) return RC_READ_FAILED;
    if (count == 0) return RC_SUCCESS;
    return KrnReadFile64(file_, dst, count) == count ? RC_SUCCESS : RC_READ_FAILED;
}

int32_t FileReader::readU8(uint8_t& v) { return read(&v, 1); }

// On failure v keeps its old value; the other multi-byte reads behave the same way.
int32_t FileReader::readU16(uint16_t& v) {
    uint8_t b[2];
    int32_t rc = read(b, 2);
    if (rc == RC_SUCCESS) v = loadU16(b);
    return rc;
}

// The bits are kept and reread as two's complement, so 0xFFFF gives -1.
int32_t FileReader::readI16(int16_t& v) {
    uint16_t u = 0;
    int32_t rc = readU16(u);
    if (rc == RC_SUCCESS) v = static_cast<int16_t>(u);
    return rc;
}

int32_t FileReader::readU32(uint32_t& v) {
    uint8_t b[4];
    int32_t rc = read(b, 4);
    if (rc == RC_SUCCESS) v = loadU32(b);
    return rc;
}

int32_t FileReader::readI32(int32_t& v) {
    uint32_t u = 0;
    int32_t rc = readU32(u);
    if (rc == RC_SUCCESS) v = static_cast<int32_t>(u);
    return rc;
}

int64_t FileReader::seek(int64_t position) {
    if (position < 0 || position > reach_) return -1;
    return KrnSeekFile64(file_, position, KRN_SEEK_SET);
}

// The limits are compared by subtraction so that here + count is formed only once it is known to
// fit. From position 100 with a reach of 2147483647, a count of 2147483548 is refused; from
// position 10, so is -11.
int64_t FileReader::skip(int64_t count) {
    int64_t here = tell();
    if (here < 0 || count > reach_ - here || count < -here) return -1;
    return KrnSeekFile64(file_, here + count, KRN_SEEK_SET);
}

int64_t FileReader::tell() { return KrnTellFile64(file_); }

int64_t FileReader::size() { return KrnFileSize64(file_); }

int32_t FileWriter::write(const void* src, int64_t count) {
    if (count < 0) return RC_WRITE_FAILED;
    if (count == 0) return RC_SUCCESS;
    return KrnWriteFile64(file_, src, count) == count ? RC_SUCCESS : RC_WRITE_FAILED;
}

int32_t FileWriter::writeU8(uint8_t v) { return write(&v, 1); }

int32_t FileWriter::writeU16(uint16_t v) {
    uint8_t b[2];
    storeU16(b, v);
    return write(b, 2);
}

int32_t FileWriter::writeU32(uint32_t v) {
    uint8_t b[4];
    storeU32(b, v);
    return write(b, 4);
}

int32_t FileWriter::writeU64(uint64_t v) {
    uint8_t b[8];
    storeU32(b, static_cast<uint32_t>(v >> 32));
    storeU32(b + 4, static_cast<uint32_t>(v));
    return write(b, 8);
}

// A value too large for the field is refused rather than cut short: 70000 fails at width 2 and
// fits at width 4.
int32_t FileWriter::writeLength(uint64_t v, int32_t width) {
    switch (width) {
        case 2: return v <= UINT16_MAX ? writeU16(static_cast<uint16_t>(v)) : RC_WRITE_FAILED;
        case 4: return v <= UINT32_MAX ? writeU32(static_cast<uint32_t>(v)) : RC_WRITE_FAILED;
        case 8: return writeU64(v);
        default: return RC_WRITE_FAILED;
    }
}

// Writes in chunks of up to 256 bytes, so 600 goes out as 256, 256 and 88. A count of zero or less
// writes nothing and succeeds.
int32_t FileWriter::writeZeros(int64_t count) {
    static constexpr uint8_t kZeros[256] = {};
    while (count > 0) {
        int64_t n = count < 256 ? count : 256;
        int32_t rc = write(kZeros, n);
        if (rc != RC_SUCCESS) return rc;
        count -= n;
    }
    return RC_SUCCESS;
}

int64_t FileWriter::seek(int64_t position) {
    if (position < 0) return -1;
    return KrnSeekFile64(file_, position, KRN_SEEK_SET);
}

int64_t FileWriter::tell() { return KrnTellFile64(file_); }

int32_t FileWriter::reserveLength(int64_t& at) {
    at = tell();
    if (at < 0) return RC_WRITE_FAILED;
    return writeU32(0);
}

// With the placeholder at 100 and the writer at 130, counting starts at 104 and 26 is stored. A
// writer standing before 104 has no body to measure, which is an error.
int32_t FileWriter::patchLength(int64_t at) {
    const int64_t counted = at + int64_t{sizeof(uint32_t)};  // after the placeholder
    int64_t end = tell();
    if (end < counted) return RC_WRITE_FAILED;
    return patchU32(at, static_cast<uint32_t>(end - counted));
}

// Runs one write at an earlier position and comes back to where the writer
// stood; a seek that cannot be made fails like a short write.
template <typename Write>
int32_t writeAt(FileWriter& out, int64_t at, Write write) {
    // If the write itself fails, the position is not restored, so the caller cannot simply carry
    // on writing.
    int64_t back = out.tell();
    if (back < 0 || out.seek(at) != at) return RC_WRITE_FAILED;
    int32_t rc = write();
    if (rc != RC_SUCCESS) return rc;
    return out.seek(back) == back ? RC_SUCCESS : RC_WRITE_FAILED;
}

int32_t FileWriter::reserveLength(int64_t& at, int32_t width) {
    at = tell();
    if (at < 0) return RC_WRITE_FAILED;
    return writeLength(0, width);
}

// The measured length passes through writeLength, so a body too long for the width fails here,
// after it has been written.
int32_t FileWriter::patchLength(int64_t at, int32_t width) {
    const int64_t counted = at + width;
    int64_t end = tell();
    if (end < counted) return RC_WRITE_FAILED;
    return patchLength(at, width, static_cast<uint64_t>(end - counted));
}

int32_t FileWriter::patchLength(int64_t at, int32_t width, uint64_t value) {
    return writeAt(*this, at, [&] { return writeLength(value, width); });
}

int32_t FileWriter::patchU32(int64_t at, uint32_t value) {
    return writeAt(*this, at, [&] { return writeU32(value); });
}

int32_t FileWriter::patchU16(int64_t at, uint16_t value) {
    return writeAt(*this, at, [&] { return writeU16(value); });
}

}  // namespace pxpsd

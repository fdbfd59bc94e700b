#include "psd/stream.h"

#include <limits>

namespace pxpsd {

namespace {

constexpr int64_t kMaxPosition = std::numeric_limits<int32_t>::max();

int64_t seekTo(int32_t file, int64_t position) {
    if (position < 0 || position > kMaxPosition) return -1;
    return KrnSeekFile(file, static_cast<int32_t>(position), KRN_SEEK_SET);
}

}  // namespace

int32_t FileReader::read(void* dst, int64_t count) {
    if (count < 0 || count > kMaxPosition) return RC_READ_FAILED;
    if (count == 0) return RC_SUCCESS;
    int32_t n = static_cast<int32_t>(count);
    return KrnReadFile(file_, dst, n) == n ? RC_SUCCESS : RC_READ_FAILED;
}

int32_t FileReader::readU8(uint8_t& v) { return read(&v, 1); }

int32_t FileReader::readU16(uint16_t& v) {
    uint8_t b[2];
    int32_t rc = read(b, 2);
    if (rc == RC_SUCCESS) v = loadU16(b);
    return rc;
}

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

int64_t FileReader::seek(int64_t position) { return seekTo(file_, position); }

int64_t FileReader::skip(int64_t count) {
    int64_t here = tell();
    if (here < 0) return -1;
    return seekTo(file_, here + count);
}

int64_t FileReader::tell() { return KrnSeekFile(file_, 0, KRN_SEEK_CUR); }

int32_t FileWriter::write(const void* src, int64_t count) {
    if (count < 0 || count > kMaxPosition) return RC_WRITE_FAILED;
    if (count == 0) return RC_SUCCESS;
    int32_t n = static_cast<int32_t>(count);
    return KrnWriteFile(file_, src, n) == n ? RC_SUCCESS : RC_WRITE_FAILED;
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

int64_t FileWriter::seek(int64_t position) { return seekTo(file_, position); }

int64_t FileWriter::tell() { return KrnSeekFile(file_, 0, KRN_SEEK_CUR); }

int32_t FileWriter::reserveLength(int64_t& at) {
    at = tell();
    if (at < 0) return RC_WRITE_FAILED;
    return writeU32(0);
}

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
    int64_t back = out.tell();
    if (back < 0 || out.seek(at) != at) return RC_WRITE_FAILED;
    int32_t rc = write();
    if (rc != RC_SUCCESS) return rc;
    return out.seek(back) == back ? RC_SUCCESS : RC_WRITE_FAILED;
}

int32_t FileWriter::patchU32(int64_t at, uint32_t value) {
    return writeAt(*this, at, [&] { return writeU32(value); });
}

int32_t FileWriter::patchU16(int64_t at, uint16_t value) {
    return writeAt(*this, at, [&] { return writeU16(value); });
}

}  // namespace pxpsd

// Big-endian reading and writing over kernel file handles. Every read
// delivers exactly what was asked or fails with RC_READ_FAILED; every write
// with RC_WRITE_FAILED. Positions and counts are 64-bit (the kernel's
// 64-bit services), so sums of lengths taken from a file cannot wrap.
// A reader reaches as far as its file's version needs: a version-2 reader
// any 64-bit position, a version-1 reader 2 GiB, so that a version-1 length
// that points past it fails the seek as it always did. The version is
// always asked for: a reader left to a default would stop a version-2 file
// at 2 GiB without a sign. The writer reaches any position.
#pragma once

#include <px/kernel.h>

#include <cstdint>

#include "psd/layout.h"

namespace pxpsd {

class FileReader {
public:
    explicit FileReader(int32_t file, uint16_t version)
        : file_(file), reach_(version == kVersionLarge ? kReachLarge : kReachClassic) {}

    int32_t file() const { return file_; }

    int32_t read(void* dst, int64_t count);
    int32_t readU8(uint8_t& v);
    int32_t readU16(uint16_t& v);
    int32_t readI16(int16_t& v);
    int32_t readU32(uint32_t& v);
    int32_t readI32(int32_t& v);

    // Absolute and relative positioning: the new position, or -1.
    int64_t seek(int64_t position);
    int64_t skip(int64_t count);
    int64_t tell();
    // The file's length, or -1.
    int64_t size();

    // The last position seek and skip accept.
    int64_t reach() const { return reach_; }

    static constexpr int64_t kReachClassic = INT32_MAX;
    static constexpr int64_t kReachLarge = INT64_MAX / 2;

private:
    int32_t file_;
    int64_t reach_;
};

class FileWriter {
public:
    explicit FileWriter(int32_t file) : file_(file) {}

    int32_t file() const { return file_; }

    int32_t write(const void* src, int64_t count);
    int32_t writeU8(uint8_t v);
    int32_t writeU16(uint16_t v);
    int32_t writeU32(uint32_t v);
    int32_t writeU64(uint64_t v);
    // A length field of `width` bytes (2, 4 or 8: the VersionWidths values);
    // a value the width cannot hold is RC_WRITE_FAILED.
    int32_t writeLength(uint64_t v, int32_t width);
    int32_t writeZeros(int64_t count);

    int64_t seek(int64_t position);
    int64_t tell();

    // Writes a 4-byte placeholder and remembers where it went; patchLength
    // later writes there the number of bytes between the placeholder's end
    // and the current position, and comes back.
    int32_t reserveLength(int64_t& at);
    int32_t patchLength(int64_t at);
    // The same for a length field of `width` bytes.
    int32_t reserveLength(int64_t& at, int32_t width);
    int32_t patchLength(int64_t at, int32_t width);
    int32_t patchLength(int64_t at, int32_t width, uint64_t value);
    // Writes value at an earlier position and comes back.
    int32_t patchU32(int64_t at, uint32_t value);
    int32_t patchU16(int64_t at, uint16_t value);

private:
    int32_t file_;
};

}  // namespace pxpsd

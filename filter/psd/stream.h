// Big-endian reading and writing over kernel file handles. Every read
// delivers exactly what was asked or fails with RC_READ_FAILED; every write
// with RC_WRITE_FAILED. Positions are 64-bit here so that sums of lengths
// taken from a file cannot wrap; a position the kernel cannot reach (below 0
// or past 2 GiB) fails the seek.
#pragma once

#include <px/kernel.h>

#include <cstdint>

#include "psd/layout.h"

namespace pxpsd {

class FileReader {
public:
    explicit FileReader(int32_t file) : file_(file) {}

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

private:
    int32_t file_;
};

class FileWriter {
public:
    explicit FileWriter(int32_t file) : file_(file) {}

    int32_t file() const { return file_; }

    int32_t write(const void* src, int64_t count);
    int32_t writeU8(uint8_t v);
    int32_t writeU16(uint16_t v);
    int32_t writeU32(uint32_t v);
    int32_t writeZeros(int64_t count);

    int64_t seek(int64_t position);
    int64_t tell();

    // Writes a 4-byte placeholder and remembers where it went; patchLength
    // later writes there the number of bytes between the placeholder's end
    // and the current position, and comes back.
    int32_t reserveLength(int64_t& at);
    int32_t patchLength(int64_t at);
    // Writes value at an earlier position and comes back.
    int32_t patchU32(int64_t at, uint32_t value);
    int32_t patchU16(int64_t at, uint16_t value);

private:
    int32_t file_;
};

}  // namespace pxpsd

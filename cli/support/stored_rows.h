// The rows of an image file whose pixels are stored just as the module takes
// them (an 8-bit PPM, PGM or PAM), read from the file a window of rows at a
// time. A save then needs no image-sized bitmap: filling one costs a fault
// for every page of it, and the module asks for each row once per channel,
// which the window serves from memory. Reading through the kernel's file
// services (not a mapping) keeps a file another process cuts short during
// the save a reported failure, never a crash.
#pragma once

#include "outputs/image_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pxcli {

class StoredRows {
public:
    StoredRows(int32_t file, uint64_t first, size_t rowBytes, uint32_t rows);
    ~StoredRows();
    StoredRows(const StoredRows&) = delete;
    StoredRows& operator=(const StoredRows&) = delete;

    uint32_t rows() const { return rows_; }
    size_t rowBytes() const { return rowBytes_; }
    // Row y, or null when the file no longer holds it.
    const uint8_t* row(uint32_t y);

private:
    bool fill(uint32_t y);

    int32_t file_;
    uint64_t first_;
    size_t rowBytes_;
    uint32_t rows_;
    uint32_t windowRows_;
    uint32_t windowStart_ = 0, windowEnd_ = 0;  // rows held: [start, end)
    std::vector<uint8_t> window_;
};

// The source's rows of `path`, or null when they are not stored as
// delivered, the file is shorter than its header says (the row reader then
// reports it), the kernel would refuse a bitmap of that size (as the bitmap
// path does), or the file will not open.
std::unique_ptr<StoredRows> openStoredRows(const ImageSource& source, const std::string& path);

}  // namespace pxcli

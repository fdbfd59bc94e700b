// The rows of an image file whose pixels are stored just as the module takes
// them (an 8-bit PPM, PGM or PAM), served from the file mapped in place. A
// save then needs no image-sized bitmap: filling one costs a fault for every
// page of it, and the module asks for each row once per channel anyway.
// Reading the rows with a call each was measured slower (the module's
// caller thread spends its time on them). A file another process cuts short
// during the save ends the process, as with any mapped input.
#pragma once

#include "image_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pxcli {

class MappedRows {
public:
    MappedRows(const uint8_t* base, size_t mappedBytes, size_t first, size_t rowBytes, uint32_t rows)
        : base_(base), mappedBytes_(mappedBytes), first_(first), rowBytes_(rowBytes), rows_(rows) {}
    ~MappedRows();
    MappedRows(const MappedRows&) = delete;
    MappedRows& operator=(const MappedRows&) = delete;

    uint32_t rows() const { return rows_; }
    size_t rowBytes() const { return rowBytes_; }
    const uint8_t* row(uint32_t y) const { return base_ + first_ + size_t(y) * rowBytes_; }

private:
    const uint8_t* base_;
    size_t mappedBytes_;
    size_t first_;
    size_t rowBytes_;
    uint32_t rows_;
};

// The source's rows mapped from `path`, or null when they are not stored as
// delivered, the file is shorter than its header says (the row reader then
// reports it), the kernel would refuse a bitmap of that size (as the bitmap
// path does), or the system will not map it.
std::unique_ptr<MappedRows> mapSourceRows(const ImageSource& source, const std::string& path);

}  // namespace pxcli

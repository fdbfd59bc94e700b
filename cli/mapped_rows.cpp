#include "mapped_rows.h"

#include <px/kernel.h>
#include <px/results.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace pxcli {

MappedRows::~MappedRows() { munmap(const_cast<uint8_t*>(base_), mappedBytes_); }

namespace {

// The same limit the kernel puts on the bitmap this replaces, so that a file
// too large for it fails either way.
bool kernelWouldHold(const ImageSource& source) {
    BitmapHandle shape;
    if (KrnInitBitmap(&shape, PX_BITMAP_STRUCT_SIZE, int32_t(source.width), int32_t(source.height),
                      source.kind == SourceKind::Rgb ? 24 : 8) != RC_SUCCESS)
        return false;
    KrnLimits limits{};
    KrnGetLimits(&limits);
    return uint64_t(shape.bytesPerLine) * uint64_t(shape.height) <= limits.maxBitmapBytes;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::unique_ptr<MappedRows> mapSourceRows(const ImageSource& source, const std::string& path) {
    const int64_t first = source.storedRowsOffset();
    if (first < 0 || source.kind == SourceKind::Bilevel || source.kind == SourceKind::Indexed) return nullptr;
    if (source.width > uint32_t(std::numeric_limits<int32_t>::max()) ||
        source.height > uint32_t(std::numeric_limits<int32_t>::max()) || !kernelWouldHold(source))
        return nullptr;
    const uint64_t rowBytes = source.rowBytes();
    const uint64_t end = uint64_t(first) + rowBytes * source.height;
    Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < end ||
        end > std::numeric_limits<size_t>::max())
        return nullptr;
    void* base = mmap(nullptr, size_t(end), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (base == MAP_FAILED) return nullptr;
    // A file not yet in the page cache is read ahead while the first rows
    // are packed.
    madvise(base, size_t(end), MADV_WILLNEED);
    return std::make_unique<MappedRows>(static_cast<const uint8_t*>(base), size_t(end), size_t(first),
                                        size_t(rowBytes), source.height);
}

}  // namespace pxcli

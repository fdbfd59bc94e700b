// Runs fltInfo the way a host does (file opened through the kernel, records
// owned by the caller) with every record prefilled by a sentinel pattern, so
// that a test can tell exactly which fields a call wrote.
#pragma once

#include <gtest/gtest.h>
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "psd_builder.h"
#include "temp_files.h"

namespace pxtest {

inline constexpr uint8_t kSentinelByte = 0xA5;
inline constexpr int32_t kSentinel = static_cast<int32_t>(0xA5A5A5A5u);

template <typename T>
T sentinelFilled() {
    T value;
    std::memset(static_cast<void*>(&value), kSentinelByte, sizeof value);
    return value;
}

// A file the test opened read-only through the kernel, as the host does
// before it calls fltInfo.
class OpenedFile {
public:
    explicit OpenedFile(const std::string& path) : handle_(KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD)) {}
    ~OpenedFile() {
        if (handle_ >= 0) KrnCloseFile(handle_);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    int32_t handle() const { return handle_; }

private:
    int32_t handle_;
};

struct InfoCall {
    int32_t result = 0;
    FileInfo info = sentinelFilled<FileInfo>();
    LayerInfo layer = sentinelFilled<LayerInfo>();
};

// Calls fltInfo on an open handle; with a layer index, as a layer request.
inline InfoCall callInfo(int32_t handle, std::optional<int32_t> layerIndex = std::nullopt) {
    InfoCall call;
    LoadRequest options = sentinelFilled<LoadRequest>();
    if (layerIndex) {
        options.layerIndex = *layerIndex;
        options.layerInfo = &call.layer;
    }
    InfoRequest request = sentinelFilled<InfoRequest>();
    request.file = handle;
    request.fileInfo = &call.info;
    request.loadOptions = layerIndex ? &options : nullptr;
    call.result = fltInfo(&request);
    return call;
}

inline InfoCall infoOfPath(const std::string& path, std::optional<int32_t> layerIndex = std::nullopt) {
    OpenedFile file(path);
    EXPECT_GE(file.handle(), 0) << path;
    return callInfo(file.handle(), layerIndex);
}

inline InfoCall infoOf(const Bytes& bytes, std::optional<int32_t> layerIndex = std::nullopt) {
    TempFile file(bytes);
    return infoOfPath(file.path(), layerIndex);
}

struct FieldSpan {
    const char* name;
    size_t offset;
    size_t size;
};

inline constexpr FieldSpan kFileInfoFields[] = {
    {"format", offsetof(FileInfo, format), 4},
    {"width", offsetof(FileInfo, width), 4},
    {"height", offsetof(FileInfo, height), 4},
    {"bitsPerPixel", offsetof(FileInfo, bitsPerPixel), 4},
    {"sizeInBytes", offsetof(FileInfo, sizeInBytes), 4},
    {"compressionName", offsetof(FileInfo, compressionName), sizeof(FileInfo::compressionName)},
    {"pageCount", offsetof(FileInfo, pageCount), 4},
    {"pixelOrder", offsetof(FileInfo, pixelOrder), 4},
    {"infoFlags", offsetof(FileInfo, infoFlags), 4},
    {"xResolution", offsetof(FileInfo, xResolution), 4},
    {"yResolution", offsetof(FileInfo, yResolution), 4},
    {"layerCount", offsetof(FileInfo, layerCount), 4},
};

// Names of the FileInfo fields that differ from the sentinel; "reserved"
// when any byte outside the named fields changed.
inline std::set<std::string> writtenFields(const FileInfo& info) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    std::set<std::string> written;
    bool named[sizeof(FileInfo)] = {};
    for (const FieldSpan& f : kFileInfoFields) {
        for (size_t i = f.offset; i < f.offset + f.size; ++i) {
            named[i] = true;
            if (bytes[i] != kSentinelByte) written.insert(f.name);
        }
    }
    for (size_t i = 0; i < sizeof(FileInfo); ++i)
        if (!named[i] && bytes[i] != kSentinelByte) written.insert("reserved");
    return written;
}

// What readFileInfo writes for the composite before it reaches the sections.
inline std::set<std::string> compositeFields() {
    return {"format", "width", "height", "bitsPerPixel", "sizeInBytes", "pageCount", "pixelOrder"};
}

inline std::set<std::string> operator+(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The compression name as written: "Run Length", its terminator, and the
// host's bytes after it untouched.
inline bool holdsRunLengthName(const FileInfo& info) {
    static constexpr char16_t kName[] = u"Run Length";
    if (std::memcmp(info.compressionName, kName, sizeof kName) != 0) return false;
    const auto* rest = reinterpret_cast<const uint8_t*>(info.compressionName) + sizeof kName;
    const auto* end = reinterpret_cast<const uint8_t*>(info.compressionName) + sizeof info.compressionName;
    for (; rest < end; ++rest)
        if (*rest != kSentinelByte) return false;
    return true;
}

inline bool isTableCode(int32_t rc) {
    switch (rc) {
        case RC_SUCCESS:
        case RC_FAILURE:
        case RC_NO_MEMORY:
        case RC_SEEK_FAILED:
        case RC_WRITE_FAILED:
        case RC_READ_FAILED:
        case RC_BAD_FILENAME:
        case RC_BAD_FORMAT:
        case RC_OPEN_FAILED:
        case RC_UNSUPPORTED_IMAGE:
        case RC_BAD_PARAMETER:
        case RC_CREATE_FAILED:
        case RC_BAD_COMPRESSION:
        case RC_BAD_BITS_PER_PIXEL:
        case RC_LAYER_INDEX: return true;
        default: return false;
    }
}

// A plain 8-bit RGB file of the given size with a run-length composite.
inline PsdBuilder rgbFile(uint32_t width = 4, uint32_t height = 3) {
    PsdBuilder b;
    b.columns = width;
    b.rows = height;
    b.channels = 3;
    b.depth = 8;
    b.mode = 3;
    Bytes plane(size_t{width} * height, 0x80);
    b.rlePlanes({plane, plane, plane});
    return b;
}

// A layer of the given rectangle with one raw channel of zeros.
inline Layer plainLayer(int32_t top, int32_t left, int32_t bottom, int32_t right) {
    Layer l;
    l.top = top;
    l.left = left;
    l.bottom = bottom;
    l.right = right;
    size_t samples = static_cast<size_t>(bottom - top) * static_cast<size_t>(right - left);
    l.channel(0, Bytes(samples, 0), 0);
    l.name = "layer";
    return l;
}

}  // namespace pxtest

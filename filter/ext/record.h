// Size-prefixed records of the extension interface: a host's record may be
// older (shorter) than the module's, so the module reads into and writes
// from a full local copy and moves only the bytes the host's size covers.
// What a host must at least hold is the record's first version, not the
// record as the module knows it today: a field appended later must not
// turn away every host built before it.
#pragma once

#include <px/extension.h>
#include <px/results.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace pxpsd {

// The end of each record's first version, as published beside the record.
template <typename T>
inline constexpr size_t kFirstVersionSize = 0;
template <>
inline constexpr size_t kFirstVersionSize<PxExtensionInfo> = PX_EXTENSION_INFO_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxOpenRequest> = PX_OPEN_REQUEST_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxDocumentInfo> = PX_DOCUMENT_INFO_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxLayerDescription> = PX_LAYER_DESCRIPTION_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxPixelFormat> = PX_PIXEL_FORMAT_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxPixelRequest> = PX_PIXEL_REQUEST_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxSaveLayer> = PX_SAVE_LAYER_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxSaveRequest> = PX_SAVE_REQUEST_SIZE_V1;
template <>
inline constexpr size_t kFirstVersionSize<PxFailure> = PX_FAILURE_SIZE_V1;

// Each first version ends where its last field ends; fields appended since
// lie after it.
static_assert(PX_EXTENSION_INFO_SIZE_V1 == offsetof(PxExtensionInfo, capabilities) + sizeof(uint32_t));
static_assert(PX_DOCUMENT_INFO_SIZE_V1 == offsetof(PxDocumentInfo, profileName) + 128);
static_assert(PX_LAYER_DESCRIPTION_SIZE_V1 == offsetof(PxLayerDescription, name) + 1024);
static_assert(PX_PIXEL_FORMAT_SIZE_V1 == offsetof(PxPixelFormat, rowBytes) + sizeof(uint64_t));
static_assert(PX_FAILURE_SIZE_V1 == offsetof(PxFailure, text) + 160);
static_assert(PX_SAVE_LAYER_SIZE_V1 == offsetof(PxSaveLayer, hasFillOpacity));
static_assert(PX_PIXEL_REQUEST_SIZE_V1 <= offsetof(PxPixelRequest, layerVisibility));

// Records without pointers have one layout on every target; a host may
// have been built for any of them.
static_assert(offsetof(PxExtensionInfo, version) == 4 && offsetof(PxExtensionInfo, capabilities) == 8);
static_assert(offsetof(PxDocumentInfo, width) == 20 && offsetof(PxDocumentInfo, mergedImage) == 44 &&
              offsetof(PxDocumentInfo, profileSize) == 68 && offsetof(PxDocumentInfo, profileName) == 72);
static_assert(offsetof(PxLayerDescription, kind) == 28 && offsetof(PxLayerDescription, opacity) == 40 &&
              offsetof(PxLayerDescription, visible) == 44 && offsetof(PxLayerDescription, maskLeft) == 60 &&
              offsetof(PxLayerDescription, maskDefaultColor) == 76 && offsetof(PxLayerDescription, name) == 80);
static_assert(offsetof(PxPixelFormat, channels) == 20 && offsetof(PxPixelFormat, space) == 36 &&
              offsetof(PxPixelFormat, rowBytes) == 40);
static_assert(offsetof(PxFailure, code) == 4 && offsetof(PxFailure, text) == 8);

// Whether the host's record holds at least the record's first version.
template <typename T>
bool validRecord(const T* host) {
    static_assert(kFirstVersionSize<T> > 0 && kFirstVersionSize<T> <= sizeof(T));
    return host != nullptr && host->structSize >= kFirstVersionSize<T>;
}

// The host's record as far as it reaches, the rest zero, structSize the
// module's.
template <typename T>
T readRecord(const T& host) {
    static_assert(std::is_trivially_copyable_v<T>);
    T local{};
    std::memcpy(&local, &host, host.structSize < sizeof(T) ? host.structSize : sizeof(T));
    local.structSize = static_cast<uint32_t>(sizeof(T));
    return local;
}

// Writes back the part of `local` that the host's record holds, keeping the
// host's structSize.
template <typename T>
void writeRecord(T& host, const T& local) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint32_t size = host.structSize < sizeof(T) ? host.structSize : static_cast<uint32_t>(sizeof(T));
    std::memcpy(&host, &local, size);
    host.structSize = size;
}

}  // namespace pxpsd

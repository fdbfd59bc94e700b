// Size-prefixed records of the extension interface: a host's record may be
// older (shorter) than the module's, so the module reads into and writes
// from a full local copy and moves only the bytes the host's size covers.
#pragma once

#include <px/results.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace pxpsd {

// Every record's first version ends after `field`; a smaller size is a host
// fault.
template <typename T>
bool validRecordSize(uint32_t structSize, size_t firstVersionSize) {
    return structSize >= firstVersionSize;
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

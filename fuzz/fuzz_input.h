// The fuzzers' input file: one in-memory file for the whole run, rewritten
// with each input and opened by name through the kernel like any file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pxfuzz {

inline int inputDescriptor() {
    static int fd = [] {
        int d = memfd_create("pxpsd-fuzz", 0);
        if (d < 0) std::abort();
        return d;
    }();
    return fd;
}

inline const char* inputPath() {
    static char path[64] = {};
    if (!path[0]) std::snprintf(path, sizeof path, "/proc/self/fd/%d", inputDescriptor());
    return path;
}

inline void storeInput(const uint8_t* data, size_t size) {
    int fd = inputDescriptor();
    if (ftruncate(fd, 0) != 0) std::abort();
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
}

}  // namespace pxfuzz

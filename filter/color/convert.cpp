#include "color/convert.h"

#include <px/kernel.h>

#include <cstring>

#include "psd/layout.h"

namespace pxpsd {

namespace {

constexpr uint32_t kCommonBlockBytes = 20;
constexpr uint32_t kCmykBlockBytes = 12;
constexpr uint32_t kLabBlockBytes = 32;

constexpr int32_t kCommonBlock[] = {50};
constexpr int32_t kCmykBlock[] = {12, 250, 1};
constexpr int32_t kLabBlock[] = {32, 16, 0, 100, 130, 260, 130, 260};

// A zeroed block whose leading 32-bit fields hold `fields`.
template <size_t N>
void* allocBlock(uint32_t bytes, const int32_t (&fields)[N]) {
    static_assert(N > 0);
    void* block = KrnAlloc(bytes);
    if (block == nullptr) return nullptr;
    std::memset(block, 0, bytes);
    std::memcpy(block, fields, sizeof fields);
    return block;
}

void freeBlocks(Converter& converter) {
    KrnFree(converter.common);
    converter.common = nullptr;
    KrnFree(converter.modelBlock);
    converter.modelBlock = nullptr;
}

}  // namespace

bool needsConverter(int16_t mode) { return mode == kModeCmyk || mode == kModeLab; }

int32_t createConverter(int16_t mode, Converter& converter) {
    const bool cmyk = mode == kModeCmyk;
    ClrOptions options;
    std::memset(&options, 0, sizeof options);
    options.structSize = CLR_OPTIONS_SIZE;
    options.model = cmyk ? 2 : 1;
    options.channelModel = options.model;
    options.bitsPerSample = 8;

    converter = Converter{};
    converter.common = allocBlock(kCommonBlockBytes, kCommonBlock);
    if (converter.common == nullptr) return RC_NO_MEMORY;
    converter.modelBlock = cmyk ? allocBlock(kCmykBlockBytes, kCmykBlock) : allocBlock(kLabBlockBytes, kLabBlock);
    if (converter.modelBlock == nullptr) {
        freeBlocks(converter);
        return RC_NO_MEMORY;
    }
    options.common = converter.common;
    (cmyk ? options.cmykBlock : options.labBlock) = converter.modelBlock;

    ClrConverter* handle = nullptr;
    int32_t rc = ClrCreateConverter(&handle, cmyk ? CLR_KIND_CMYK : CLR_KIND_LAB, CLR_KIND_RGB, &options);
    if (rc != RC_SUCCESS) {
        freeBlocks(converter);
        return rc;
    }
    converter.handle = handle;
    return RC_SUCCESS;
}

int32_t convertRow(const Converter& converter, int16_t mode, const ConvertTarget& target) {
    if (mode == kModeCmyk) {
        // Locals, so that the byte stores cannot be taken to alias the
        // record and the loop vectorises.
        uint8_t* const row = target.row;
        const size_t size = target.rowSize;
        for (size_t i = 0; i < size; ++i) row[i] = static_cast<uint8_t>(255 - row[i]);
    }
    ClrConvertPixels(converter.handle, target.row, target.scratch, target.pixels, target.sourceStride,
                     target.targetStride, 0);
    std::memcpy(target.row, target.scratch, target.rowSize);
    return RC_SUCCESS;
}

void releaseConverter(Converter& converter) {
    freeBlocks(converter);
    if (converter.handle != nullptr) ClrFreeConverter(converter.handle);
    converter.handle = nullptr;
}

}  // namespace pxpsd

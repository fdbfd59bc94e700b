#include <px/results.h>

#include "kernel_api.h"

namespace {

struct ResultEntry {
    int32_t code;
    const char* name;
    const char* text;
};

constexpr ResultEntry kResults[] = {
    {RC_SUCCESS, "RC_SUCCESS", "success"},
    {RC_FAILURE, "RC_FAILURE", "failed"},
    {RC_NO_MEMORY, "RC_NO_MEMORY", "out of memory"},
    {RC_SEEK_FAILED, "RC_SEEK_FAILED", "seek failed"},
    {RC_WRITE_FAILED, "RC_WRITE_FAILED", "write failed"},
    {RC_READ_FAILED, "RC_READ_FAILED", "read failed or file truncated"},
    {RC_BAD_FILENAME, "RC_BAD_FILENAME", "no file name"},
    {RC_BAD_FORMAT, "RC_BAD_FORMAT", "not a PSD file this module reads, or damaged"},
    {RC_OPEN_FAILED, "RC_OPEN_FAILED", "cannot open file"},
    {RC_UNSUPPORTED_IMAGE, "RC_UNSUPPORTED_IMAGE", "unsupported image"},
    {RC_BAD_PARAMETER, "RC_BAD_PARAMETER", "request cannot be served"},
    {RC_CREATE_FAILED, "RC_CREATE_FAILED", "cannot create file"},
    {RC_BAD_COMPRESSION, "RC_BAD_COMPRESSION", "unsupported compression"},
    {RC_BAD_BITS_PER_PIXEL, "RC_BAD_BITS_PER_PIXEL", "unsupported bits per pixel"},
    {RC_LAYER_INDEX, "RC_LAYER_INDEX", "no such layer"},
};

}  // namespace

extern "C" PX_KERNEL_API const char* pxResultName(int32_t result) {
    for (const ResultEntry& e : kResults)
        if (e.code == result) return e.name;
    return nullptr;
}

extern "C" PX_KERNEL_API const char* pxResultText(int32_t result) {
    for (const ResultEntry& e : kResults)
        if (e.code == result) return e.text;
    return "failed with a value passed through from a callback or library";
}

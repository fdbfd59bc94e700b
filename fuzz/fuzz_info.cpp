// fltInfo on arbitrary bytes, as the composite and as a request for the
// first and the last layer it reports, then once more with one read, seek or
// allocation failing (which one depends on the input's size). Any result
// outside the table, a success that differs from the clean call, a failed
// read or allocation reported as something else, any block or handle left
// behind, aborts.
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include "fuzz_input.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

bool inTable(int32_t rc) {
    switch (rc) {
        case RC_SUCCESS:
        case RC_NO_MEMORY:
        case RC_READ_FAILED:
        case RC_BAD_FORMAT:
        case RC_UNSUPPORTED_IMAGE: return true;
        default: return false;
    }
}

int32_t info(int32_t file, FileInfo& out, const int32_t* layerIndex) {
    LayerInfo layer;
    std::memset(static_cast<void*>(&layer), 0xA5, sizeof layer);
    LoadRequest options;
    std::memset(static_cast<void*>(&options), 0xA5, sizeof options);
    if (layerIndex) {
        options.layerIndex = *layerIndex;
        options.layerInfo = &layer;
    }
    InfoRequest request{file, &out, layerIndex ? &options : nullptr};
    int64_t live = KrnTestLiveAllocations();
    int32_t rc = fltInfo(&request);
    if (!inTable(rc)) std::abort();
    if (KrnTestLiveAllocations() != live) std::abort();
    return rc;
}

// The clean call's outcome must survive any single failing service call
// that it does not meet; one that it meets gives that service's code, or
// (for a seek) any code of the table.
void withFault(int32_t file, size_t size, const FileInfo& clean, const int32_t* layerIndex) {
    const int64_t n = 1 + static_cast<int64_t>(size % 23);
    for (KrnTestOp op : {KRN_TEST_READ, KRN_TEST_SEEK, KRN_TEST_ALLOC}) {
        FileInfo out;
        std::memset(static_cast<void*>(&out), 0xA5, sizeof out);
        KrnTestReset();
        KrnTestFailAt(op, n, 0);
        int32_t rc = info(file, out, layerIndex);
        bool met = KrnTestCallCount(op) >= n;
        KrnTestReset();
        if (rc == RC_SUCCESS && std::memcmp(&out, &clean, sizeof out) != 0) std::abort();
        if (!met && rc != RC_SUCCESS) std::abort();
        if (met && op == KRN_TEST_READ && rc != RC_READ_FAILED) std::abort();
        if (met && op == KRN_TEST_ALLOC && rc != RC_NO_MEMORY) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pxfuzz::storeInput(data, size);
    int32_t file = KrnOpenFile(pxfuzz::inputPath(), KRN_O_RDONLY, KRN_S_IREAD);
    if (file < 0) std::abort();
    FileInfo composite;
    std::memset(static_cast<void*>(&composite), 0xA5, sizeof composite);
    if (info(file, composite, nullptr) == RC_SUCCESS) {
        int32_t count = composite.layerCount;
        if (count < 0 || count > 32768) std::abort();
        FileInfo layer;
        int32_t rc = RC_SUCCESS;
        for (int32_t index : {0, count, count - 1}) {  // the last one is kept
            std::memset(static_cast<void*>(&layer), 0xA5, sizeof layer);
            rc = info(file, layer, &index);
        }
        int32_t last = count - 1;
        if (count == 0) withFault(file, size, composite, nullptr);
        if (count > 0 && rc == RC_SUCCESS) withFault(file, size, layer, &last);
    }
    KrnCloseFile(file);
    if (KrnTestOpenFiles() != 0) std::abort();
    return 0;
}

// The extension's composite pixel load on arbitrary bytes. The first four
// input bytes steer the run, the rest is the file:
//   0  sample format (low two bits: own, 8, 16, float), space (next two
//      bits: display, RGB, stored), PX_PIXELS_ALPHA (bit 4), UNMATTE (bit 5),
//      PX_COLOR_SRGB (bit 6)
//   1  unused, kept for the shape of the load target's seeds
//   2  one failing service call (only with PXFUZZ_FAULTS set in the
//      environment): which operation and at which call
//   3  a row at which the callback stops the load (0: none)
// The callback reads every byte of each row and checks the row index and
// the format. A result outside the table, a success with fewer rows than
// the format's height, a failed read or allocation reported as something
// else, any block or handle left behind, aborts. Documents of more than
// kMaxSamples samples are opened and described but not loaded.
// PXFUZZ_THREADS=N grants the module N threads (plain and run-length
// composites then decode and shape their rows on workers).
#include <px/extension.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ext/document.h"
#include "fuzz_input.h"

namespace {

constexpr size_t kControlBytes = 4;
constexpr int64_t kMaxSamples = int64_t{4} << 20;
constexpr int32_t kStopResult = -4242;

bool inTable(int32_t rc) {
    switch (rc) {
        case RC_SUCCESS:
        case RC_NO_MEMORY:
        case RC_READ_FAILED:
        case RC_BAD_FORMAT:
        case RC_UNSUPPORTED_IMAGE:
        case RC_BAD_PARAMETER:
        case RC_OPEN_FAILED:
        case kStopResult: return true;
        default: return false;
    }
}

struct Host {
    uint32_t nextRow = 0;
    uint32_t stopRow = UINT32_MAX;
    uint32_t checksum = 0;
};

int32_t takeRow(void* context, const PxPixelFormat* format, const void* row, uint32_t rowIndex) {
    auto* host = static_cast<Host*>(context);
    if (rowIndex != host->nextRow || rowIndex >= format->height) std::abort();
    const uint64_t expected = uint64_t{format->width} * static_cast<uint64_t>(format->channels) *
                              (format->sampleFormat == PX_SAMPLE_U8    ? 1
                               : format->sampleFormat == PX_SAMPLE_U16 ? 2
                                                                       : 4);
    if (format->rowBytes != expected) std::abort();
    const auto* p = static_cast<const uint8_t*>(row);
    for (uint64_t i = 0; i < format->rowBytes; ++i) host->checksum += p[i];
    ++host->nextRow;
    return rowIndex == host->stopRow ? kStopResult : RC_SUCCESS;
}

constexpr KrnTestOp kFaultOps[] = {KRN_TEST_READ, KRN_TEST_SEEK, KRN_TEST_ALLOC, KRN_TEST_OPEN};

int32_t run(const uint8_t* control) {
    PxOpenRequest open{};
    open.structSize = sizeof open;
    open.fileName = pxfuzz::inputPath();
    PxDocument* doc = nullptr;
    int32_t rc = pxpsd::openDocument(open, doc);
    if (rc != RC_SUCCESS) return rc;
    PxDocumentInfo info{};
    info.structSize = sizeof info;
    rc = pxpsd::describeDocument(*doc, info);
    const int64_t pixelLimit = kMaxSamples / std::max<int64_t>(info.channels, 1);
    const bool small = info.width == 0 || info.height <= pixelLimit / info.width;
    if (rc == RC_SUCCESS && small) {
        Host host;
        if (control[3] != 0) host.stopRow = control[3] - 1u;
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.source = PX_SOURCE_COMPOSITE;
        request.sampleFormat = control[0] & 3;
        request.space = (control[0] >> 2) & 3;
        request.flags = (control[0] & 0x10 ? PX_PIXELS_ALPHA : 0u) | (control[0] & 0x20 ? PX_PIXELS_UNMATTE : 0u);
        request.color = control[0] & 0x40 ? PX_COLOR_SRGB : PX_COLOR_DEFAULT;
        request.rowCallback = takeRow;
        request.context = &host;
        request.format.structSize = sizeof request.format;
        rc = pxpsd::loadPixels(*doc, request);
        if (rc == RC_SUCCESS && host.nextRow != request.format.height) std::abort();
        if (rc == kStopResult && host.nextRow != host.stopRow + 1) std::abort();
    }
    pxpsd::closeDocument(doc);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t threads = std::getenv("PXFUZZ_THREADS") ? std::atoi(std::getenv("PXFUZZ_THREADS")) : 1;
    KrnSetThreadCount(threads);
    if (size < kControlBytes) return 0;
    pxfuzz::storeInput(data + kControlBytes, size - kControlBytes);
    const int64_t liveBefore = KrnTestLiveAllocations();
    const int32_t filesBefore = KrnTestOpenFiles();
    KrnTestReset();
    const bool faulting = std::getenv("PXFUZZ_FAULTS") != nullptr && data[2] != 0;
    const KrnTestOp op = kFaultOps[data[2] & 3];
    if (faulting) KrnTestFailAt(op, 1 + (data[2] >> 2), 0);
    const int32_t rc = run(data);
    const bool met = faulting && KrnTestCallCount(op) >= 1 + (data[2] >> 2);
    KrnTestReset();
    if (!inTable(rc)) std::abort();
    if (met && op == KRN_TEST_ALLOC && rc != RC_NO_MEMORY) std::abort();
    if (met && op == KRN_TEST_READ && rc != RC_READ_FAILED) std::abort();
    if (met && op == KRN_TEST_SEEK && rc == RC_SUCCESS) std::abort();
    if (met && op == KRN_TEST_OPEN && rc != RC_OPEN_FAILED) std::abort();
    if (KrnTestLiveAllocations() != liveBefore) std::abort();
    if (KrnTestOpenFiles() != filesBefore) std::abort();
    return 0;
}

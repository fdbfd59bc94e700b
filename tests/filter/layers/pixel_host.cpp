#include "pixel_host.h"

#include <cstring>

namespace pxtest {

namespace {

int32_t keepRow(void* context, const PxPixelFormat* format, const void* row, uint32_t rowIndex) {
    auto& out = *static_cast<PixelOutcome*>(context);
    if (rowIndex != out.rows.size()) return RC_BAD_PARAMETER;
    out.formatBeforeRows = out.formatBeforeRows && format->width == out.format.width && format->rowBytes != 0;
    const auto* bytes = static_cast<const uint8_t*>(row);
    out.rows.emplace_back(bytes, bytes + format->rowBytes);
    return RC_SUCCESS;
}

// The format as the first row saw it, kept before the load returns.
int32_t keepFormatAndRow(void* context, const PxPixelFormat* format, const void* row, uint32_t rowIndex) {
    auto& out = *static_cast<PixelOutcome*>(context);
    if (rowIndex == 0) out.format = *format;
    return keepRow(context, format, row, rowIndex);
}

}  // namespace

PixelOutcome loadPixelsAt(const std::string& path, const PixelAsk& ask) {
    PixelOutcome out;
    const int64_t allocations = KrnTestLiveAllocations();
    const int32_t files = KrnTestOpenFiles();
    PxOpenRequest open{};
    open.structSize = sizeof open;
    open.fileName = path.c_str();
    PxDocument* document = nullptr;
    out.openResult = pxOpenDocument(&open, &document);
    if (out.openResult == RC_SUCCESS) {
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.source = ask.source;
        request.layerIndex = ask.index;
        request.sampleFormat = ask.sampleFormat;
        request.space = ask.space;
        request.color = ask.color;
        request.flags = ask.flags;
        request.rowCallback = keepFormatAndRow;
        request.context = &out;
        request.format.structSize = sizeof request.format;
        if (ask.fault) {
            KrnTestReset();
            KrnTestFailAt(ask.fault->op, ask.fault->n, ask.fault->persistent ? 1 : 0);
        }
        out.result = pxLoadPixels(document, &request);
        if (ask.fault) {
            out.faultCalls = KrnTestCallCount(ask.fault->op);
            KrnTestReset();
        }
        if (out.rows.empty()) out.format = request.format;
        out.formatBeforeRows = out.formatBeforeRows &&
                               (out.rows.empty() || std::memcmp(&out.format, &request.format, sizeof out.format) == 0);
        pxCloseDocument(document);
    }
    const int64_t left = KrnTestLiveAllocations() - allocations;
    const int32_t open_ = KrnTestOpenFiles() - files;
    out.clean = left == 0 && open_ == 0;
    if (!out.clean) out.leaks = std::to_string(left) + " allocations, " + std::to_string(open_) + " files";
    return out;
}

PixelOutcome loadPixelsOf(const Bytes& file, const PixelAsk& ask) {
    TempFile temp(file);
    return loadPixelsAt(temp.path(), ask);
}

}  // namespace pxtest

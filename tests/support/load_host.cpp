#include "load_host.h"

#include <px/filter.h>
#include <px/kernel_testing.h>

#include <cstring>

namespace pxtest {

namespace {

constexpr int32_t kRequestFlags = 0x5a5a;

struct HostState {
    LoadOutcome* out;
    const LoadOptions* options;
    const void* context;  // what the request passes as callbackContext
    const BitmapHandle* bitmap;
};

// The load in progress: the callback checks its arguments against it.
thread_local HostState* gCurrent = nullptr;

TargetSnapshot snapshot(const BitmapHandle& b) {
    TargetSnapshot s;
    s.colors = b.colors;
    s.orientation = b.orientation;
    s.pixelOrder = b.pixelOrder;
    s.lowBit = b.lowBit;
    s.highBit = b.highBit;
    s.minValue = b.minValue;
    s.maxValue = b.maxValue;
    if (b.palette != nullptr && b.colors > 0 && b.colors <= 256) {
        s.palette.assign(b.palette, b.palette + b.colors);
    }
    return s;
}

int32_t collectRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                   int32_t rowCount, int32_t flags) {
    HostState* state = gCurrent;
    LoadOutcome& out = *state->out;
    ++out.callbacks;
    if (out.rows.empty()) out.atFirstRow = snapshot(*bitmap);
    DeliveredRow r;
    r.flags = rowFlags;
    r.index = rowIndex;
    r.count = rowCount;
    r.requestFlags = flags;
    r.sameContext = context == state->context;
    r.sameBitmap = bitmap == state->bitmap;
    if (bitmap->bytesPerLine > 0) r.bytes.assign(row, row + bitmap->bytesPerLine);
    out.rows.push_back(std::move(r));
    if (rowIndex == state->options->stopAtRow) return state->options->stopResult;
    return RC_SUCCESS;
}

}  // namespace

BitmapHandle makeTarget(int32_t width, int32_t height, int32_t bitsPerPixel) {
    BitmapHandle b{};
    if (KrnInitBitmap(&b, PX_BITMAP_STRUCT_SIZE, width, height, bitsPerPixel) != RC_SUCCESS) {
        b = rawTarget(width, height, bitsPerPixel, KrnBytesPerLine(width, bitsPerPixel));
    }
    b.lowBit = b.highBit = b.minValue = b.maxValue = -1;
    b.colors = -1;
    b.orientation = 5;
    b.pixelOrder = 7;
    return b;
}

BitmapHandle rawTarget(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t bytesPerLine) {
    BitmapHandle b{};
    b.structSize = PX_BITMAP_STRUCT_SIZE;
    b.width = width;
    b.height = height;
    b.bitsPerPixel = bitsPerPixel;
    b.bytesPerLine = bytesPerLine;
    b.lowBit = b.highBit = b.minValue = b.maxValue = -1;
    b.colors = -1;
    b.orientation = 5;
    b.pixelOrder = 7;
    return b;
}

LoadOutcome runLoad(const std::string& path, const BitmapHandle& target, const LoadOptions& options) {
    LoadOutcome out;
    out.target = target;
    static int32_t contextMarker = 0;
    HostState state{&out, &options, &contextMarker, &out.target};
    gCurrent = &state;
    LoadRequest request{};
    request.fileName = options.nullName ? nullptr : path.c_str();
    request.bitmap = &out.target;
    request.rowCallback = options.nullCallback ? nullptr : collectRow;
    request.flags = kRequestFlags;
    request.callbackContext = &contextMarker;
    request.layerIndex = options.layerIndex;
    request.layerInfo = options.layerInfo;
    out.result = fltLoad(&request);
    gCurrent = nullptr;
    return out;
}

LoadOutcome loadBytes(const Bytes& file, const BitmapHandle& target, const LoadOptions& options) {
    TempFile temp(file, "load");
    return runLoad(temp.path(), target, options);
}

LeakCheck::LeakCheck() : allocations(KrnTestLiveAllocations()), files(KrnTestOpenFiles()) {}

bool LeakCheck::clean() const { return KrnTestLiveAllocations() == allocations && KrnTestOpenFiles() == files; }

std::string LeakCheck::report() const {
    return "live allocations " + std::to_string(KrnTestLiveAllocations()) + " (before " + std::to_string(allocations) +
           "), open files " + std::to_string(KrnTestOpenFiles()) + " (before " + std::to_string(files) + ")";
}

}  // namespace pxtest

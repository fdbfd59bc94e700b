// fltLoad of the composite on arbitrary bytes. The first four input bytes
// steer the run, the rest is the file:
//   0  the target form: as fltInfo reports it, or another bits per pixel,
//      a width or height a few pixels off, or bytesPerLine smaller or larger
//   1  how far off (signed), which other bits per pixel, and (top three
//      bits) the target's orientation on entry
//   2  one failing service call (only with PXFUZZ_FAULTS set in the
//      environment): which operation and at which call
//   3  a row at which the callback stops the load (0: none)
// The callback reads every byte of each row up to bytesPerLine and checks
// the row index and flags. Any result outside the table, a success that
// delivered fewer rows than asked, a failed read or allocation reported as
// something else, a row out of order, any block or handle left behind,
// aborts. A file that asks for more than kMaxSamples samples is loaded only
// when each of its rows needs bytes of its own from the file: then the load
// must end within about as many rows as the file has bytes, whatever height
// the header declares; other large files are skipped so that runs stay fast.
// Seeds are PSD files with four control bytes in front, for example
//   (printf '\x01\x03\x05\x00'; cat file.psd) > seeds/file-1
// Run with -timeout=10 -rss_limit_mb=2048, once plain and once with
// PXFUZZ_FAULTS=1; PXFUZZ_THREADS=N grants the module N threads (the
// threaded decoder of run-length composites).
#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include "fuzz_input.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kControlBytes = 4;
constexpr int64_t kMaxSamples = int64_t{4} << 20;
constexpr int32_t kStopResult = -4242;  // a host's own failure, passed through
constexpr int32_t kBitsPerPixel[] = {1, 4, 8, 16, 24, 32, 48};

bool inTable(int32_t rc) {
    switch (rc) {
        case RC_SUCCESS:
        case RC_NO_MEMORY:
        case RC_READ_FAILED:
        case RC_BAD_FORMAT:
        case RC_SEEK_FAILED:
        case RC_UNSUPPORTED_IMAGE:
        case RC_BAD_BITS_PER_PIXEL:
        case RC_OPEN_FAILED:
        case RC_BAD_PARAMETER:
        case kStopResult: return true;
        default: return false;
    }
}

struct Host {
    const BitmapHandle* bitmap = nullptr;
    int32_t height = 0;
    int32_t nextRow = 0;
    int32_t stopRow = -1;
    int32_t budget = INT32_MAX;
    uint32_t checksum = 0;
};

int32_t takeRow(void* context, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                int32_t) {
    Host& host = *static_cast<Host*>(context);
    if (bitmap != host.bitmap || row == nullptr || rowCount != 1) std::abort();
    if (rowIndex != host.nextRow || rowIndex >= host.height) std::abort();
    if (rowIndex > host.budget) std::abort();  // rows that no read pays for
    int32_t expected =
        PX_ROW_ALWAYS | (rowIndex == 0 ? PX_ROW_FIRST : 0) | (rowIndex == host.height - 1 ? PX_ROW_LAST : 0);
    if (rowFlags != expected) std::abort();
    // Every byte the host may read, so that a short row buffer shows.
    volatile const uint8_t* bytes = row;
    for (int32_t i = 0; i < bitmap->bytesPerLine; ++i) host.checksum += bytes[i];
    ++host.nextRow;
    return rowIndex == host.stopRow ? kStopResult : RC_SUCCESS;
}

// The form fltInfo reports, bent as control byte 0 says.
bool chooseTarget(const FileInfo& info, uint8_t how, uint8_t amount, BitmapHandle& target) {
    int32_t bits = info.bitsPerPixel;
    int64_t width = info.width;
    int64_t height = info.height;
    const int32_t off = static_cast<int8_t>(amount) % 5;
    switch (how % 8) {
        case 1: bits = kBitsPerPixel[amount % 7]; break;
        case 2: width += off; break;
        case 3: height += off; break;
        case 6:
            bits = kBitsPerPixel[amount % 7];
            width += off;
            break;
        case 7:
            bits = kBitsPerPixel[amount % 7];
            height += off;
            break;
        default: break;
    }
    if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return false;
    std::memset(static_cast<void*>(&target), 0, sizeof target);
    target.structSize = PX_BITMAP_STRUCT_SIZE;
    target.width = static_cast<int32_t>(width);
    target.height = static_cast<int32_t>(height);
    target.bitsPerPixel = bits;
    // The host's orientation on entry; the load sets its own.
    target.orientation = 1 + (amount >> 5);
    int64_t line = KrnBytesPerLine(target.width, bits);
    if (how % 8 == 4) line -= 1 + amount % 8;
    if (how % 8 == 5) line += 1 + amount % 8;
    target.bytesPerLine = static_cast<int32_t>(std::clamp<int64_t>(line, 0, INT32_MAX));
    return true;
}

struct Header {
    int64_t channels = 0, rows = 0, columns = 0, depth = 0;
};

Header parseHeader(const uint8_t* file, size_t size) {
    Header h;
    if (size < 26) return h;
    auto u32 = [&](size_t at) {
        return uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
    };
    h.channels = static_cast<int16_t>(file[12] << 8 | file[13]);
    h.rows = u32(14);
    h.columns = u32(18);
    h.depth = static_cast<int16_t>(file[22] << 8 | file[23]);
    return h;
}

// Width x height x channels of the stored image and of the target.
bool smallEnough(const Header& h, const BitmapHandle& target) {
    const int64_t channels = std::clamp<int64_t>(h.channels, 1, 5);
    if (h.columns != 0 && h.rows > kMaxSamples / channels / h.columns) return false;
    // Rows without stored bytes (no columns, depth or channels) cost no
    // read each, so their number is what has to stay small.
    if ((h.columns == 0 || h.depth <= 0 || h.channels <= 0) && target.height > (1 << 20)) return false;
    // The row buffers follow the target's width and bytesPerLine even for a
    // target without rows.
    if (target.width > kMaxSamples || target.bytesPerLine > 8 * kMaxSamples) return false;
    const int64_t targetSamples = int64_t{target.width} * target.height;
    return targetSamples <= kMaxSamples && int64_t{target.bytesPerLine} * target.height <= 8 * kMaxSamples;
}

// A large image whose every row needs bytes of its own from the file: its
// load has to end within about as many rows as the file has bytes, however
// many rows the header declares (a failing read ends it).
int32_t rowBudget(const Header& h, const BitmapHandle& target, size_t fileSize) {
    if (h.depth <= 0 || h.columns <= 0 || h.channels <= 0) return -1;
    if (target.bytesPerLine > (32 << 20)) return -1;
    return static_cast<int32_t>(fileSize + 2);
}

constexpr KrnTestOp kFaultOps[] = {KRN_TEST_READ, KRN_TEST_SEEK, KRN_TEST_ALLOC, KRN_TEST_OPEN};

void armFault(uint8_t control) {
    KrnTestReset();
    if (control == 0 || std::getenv("PXFUZZ_FAULTS") == nullptr) return;
    KrnTestFailAt(kFaultOps[control & 3], 1 + (control >> 2), 0);
}

int32_t load(BitmapHandle& target, int32_t stopRow, int32_t budget) {
    Host host;
    host.bitmap = &target;
    host.height = target.height;
    host.stopRow = stopRow;
    host.budget = budget;
    LoadRequest request{};
    request.fileName = pxfuzz::inputPath();
    request.bitmap = &target;
    request.rowCallback = takeRow;
    request.callbackContext = &host;
    int32_t rc = fltLoad(&request);
    if (!inTable(rc)) {
        std::fprintf(stderr, "fltLoad result %d is not in the table\n", rc);
        std::abort();
    }
    if (rc == RC_SUCCESS && host.nextRow != host.height) std::abort();
    if (rc == kStopResult && host.nextRow != stopRow + 1) std::abort();
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t threads = std::getenv("PXFUZZ_THREADS") ? std::atoi(std::getenv("PXFUZZ_THREADS")) : 1;
    KrnSetThreadCount(threads);
    if (size < kControlBytes) return 0;
    const uint8_t* file = data + kControlBytes;
    const size_t fileSize = size - kControlBytes;
    pxfuzz::storeInput(file, fileSize);

    const int64_t liveBefore = KrnTestLiveAllocations();
    const int32_t filesBefore = KrnTestOpenFiles();
    FileInfo info;
    std::memset(static_cast<void*>(&info), 0, sizeof info);
    int32_t handle = KrnOpenFile(pxfuzz::inputPath(), KRN_O_RDONLY, KRN_S_IREAD);
    if (handle < 0) std::abort();
    InfoRequest request{handle, &info, nullptr};
    int32_t rc = fltInfo(&request);
    KrnCloseFile(handle);
    // A file fltInfo refuses is still loaded, at a small form of its own.
    if (rc != RC_SUCCESS) {
        info.width = 3;
        info.height = 2;
        info.bitsPerPixel = 24;
    }

    BitmapHandle target;
    const Header header = parseHeader(file, fileSize);
    int32_t budget = INT32_MAX;
    bool run = chooseTarget(info, data[0], data[1], target);
    if (run && !smallEnough(header, target)) {
        budget = rowBudget(header, target, fileSize);
        run = budget >= 0;
    }
    if (run) {
        armFault(data[2]);
        const bool faulting = std::getenv("PXFUZZ_FAULTS") != nullptr && data[2] != 0;
        rc = load(target, data[3] == 0 ? -1 : data[3] - 1, budget);
        const KrnTestOp op = kFaultOps[data[2] & 3];
        const bool met = faulting && KrnTestCallCount(op) >= 1 + (data[2] >> 2);
        KrnTestReset();
        if (met && op == KRN_TEST_ALLOC && rc != RC_NO_MEMORY) std::abort();
        if (met && op == KRN_TEST_READ && rc != RC_READ_FAILED) std::abort();
        if (met && op == KRN_TEST_SEEK && rc == RC_SUCCESS) std::abort();
        if (met && op == KRN_TEST_OPEN && rc != RC_OPEN_FAILED) std::abort();
    }
    if (KrnTestLiveAllocations() != liveBefore) std::abort();
    if (KrnTestOpenFiles() != filesBefore) std::abort();
    return 0;
}

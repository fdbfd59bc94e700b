#include "load/parallel.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "host/guards.h"
#include "load/deliver.h"
#include "psd/layout.h"
#include "psd/packbits.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {
namespace {

constexpr int32_t kMaxPlanes = 5;
// More workers than this gain nothing once the caller's thread, handing
// rows to the host, is the slower side; each costs a file handle's cache
// (up to a megabyte) and its blocks in the ring.
// Blocks in the ring beyond one per worker: the caller's thread hands one
// to the host while the workers fill the others.
constexpr int32_t kSpareSlots = 2;
constexpr int32_t kSlots = kParallelMostSlots;
constexpr int32_t kMaxWorkers = kSlots - kSpareSlots;
// Output bytes a block aims at: enough rows to make a worker's reads long,
// few enough that the ring stays small beside the host's own memory.
constexpr uint64_t kBlockBytes = 256 * 1024;
constexpr int32_t kMostBlockRows = 64;
constexpr int32_t kSamples[2] = {4, 3};  // CMYK, Lab: bytes a converted pixel is read from

int32_t blockRows(const RowPlan& plan) {
    const uint64_t rows = kBlockBytes / std::max<uint64_t>(plan.outputBytes, 1);
    return static_cast<int32_t>(std::clamp<uint64_t>(rows, 1, kMostBlockRows));
}

enum class SlotState { Free, Queued, Done };

// One block of rows on its way through the ring.
struct Slot {
    KrnBlock<> rows;     // the block's output rows, plan.outputBytes apart
    KrnBlock<> finished; // with a hook: its rows, finishedBytes apart
    KrnBlock<> scratch;  // conversion
    KrnBlock<> packed;   // the block's packed rows, plane after plane
    uint64_t packedCapacity = 0;
    KrnBlock<> plane;    // one plane row unpacked, for placements that need it
    KrnBlock<uint32_t> counts;  // row byte counts, row after row, plane after plane
    int64_t data[kMaxPlanes] = {};  // where the block's packed rows start
    // The first row (block-relative) whose count could not be read, with
    // the reason; rowCount when all were read.
    int32_t countFailRow[kMaxPlanes] = {};
    int32_t countFailCode[kMaxPlanes] = {};
    int64_t block = 0;
    int32_t index = 0;   // in the ring
    int32_t firstRow = 0;
    int32_t rowCount = 0;
    // Set by the worker.
    int32_t rc = RC_SUCCESS;
    int32_t rowsDone = 0;
    SlotState state = SlotState::Free;
};

class ParallelLoad {
public:
    ParallelLoad(const LoadRequest& request, const CompositeSource& source, const RowPlan& plan,
                 const Converter* converter, const PackedPlanes& planes, ParallelRowHook* hook)
        : request_(request), s_(source), plan_(plan), converter_(converter), hook_(hook), in_(source.file, source.version),
          height_(request.bitmap->height), blockRows_(blockRows(plan)),
          finishedBytes_(hook != nullptr ? std::max<uint64_t>(hook->finishedBytes(), 1) : 0) {
        for (int32_t c = 0; c < plan.planes; ++c) {
            countCursor_[c] = planes.countStart[c];
            dataCursor_[c] = planes.dataStart[c];
        }
    }
    ~ParallelLoad() { stopWorkers(); }
    ParallelLoad(const ParallelLoad&) = delete;
    ParallelLoad& operator=(const ParallelLoad&) = delete;

    // The workers' files, memory and threads. A failure of the kernel ends
    // the load with its result; when no thread starts, `started` stays
    // false and the caller decodes on its own thread instead.
    int32_t start(int32_t threads, bool& started);
    int32_t run();

private:
    bool allocateSlot(Slot& slot);
    int64_t rawRowPosition(int32_t c, uint32_t r) const;
    int32_t readRawBlock(Slot& slot, FileReader& in);
    void readCounts(Slot& slot);
    bool produce();
    void decode(Slot& slot, FileReader& in);
    int32_t decodeRows(Slot& slot, FileReader& in);
    int32_t unpackPlaneRow(Slot& slot, int32_t c, const uint8_t* src, uint32_t count, uint8_t* row);
    int32_t finishRow(Slot& slot, int32_t r, uint8_t* row, ConvertTarget& target);
    uint8_t* placedRow(Slot& slot, int32_t r) const {
        return slot.rows.get() + (hook_ != nullptr ? 0 : static_cast<uint64_t>(r) * plan_.outputBytes);
    }
    ConvertTarget convertTarget(Slot& slot) const;
    int32_t deliver(Slot& slot, int32_t r);
    void work(int32_t worker);
    static void runWorker(void* arg) {
        auto* start = static_cast<WorkerStart*>(arg);
        start->load->work(start->worker);
    }
    void stopWorkers();

    const LoadRequest& request_;
    const CompositeSource& s_;
    const RowPlan& plan_;
    const Converter* converter_;
    ParallelRowHook* hook_;
    FileReader in_;  // the caller's handle: row byte counts only
    const int32_t height_;
    const int32_t blockRows_;
    const uint64_t finishedBytes_;
    int64_t countCursor_[kMaxPlanes] = {};
    int64_t dataCursor_[kMaxPlanes] = {};

    int64_t fileSize_ = 0;
    int32_t workers_ = 0;
    int32_t slots_ = 0;
    KrnFileGuard files_[kMaxWorkers];
    KrnThreadGuard threads_[kMaxWorkers];
    struct WorkerStart {
        ParallelLoad* load;
        int32_t worker;
    };
    WorkerStart starts_[kMaxWorkers];
    Slot ring_[kSlots];

    std::mutex mutex_;
    std::condition_variable queued_;  // a block to decode, or stop
    std::condition_variable decoded_;  // a block is done
    int64_t nextQueued_ = 0;   // next block a worker takes
    int64_t produced_ = 0;     // blocks handed to the workers
    int64_t awaited_ = -1;     // the block the caller's thread waits for
    bool lastProduced_ = false;  // no block after the last one produced is needed
    bool stop_ = false;
};

bool ParallelLoad::allocateSlot(Slot& slot) {
    const uint64_t rows = static_cast<uint64_t>(blockRows_);
    const uint64_t planes = static_cast<uint64_t>(plan_.planes);
    // A hook finishes each row as soon as it is placed: one placed row is enough.
    const uint64_t placed = (hook_ != nullptr ? 1 : rows) * plan_.outputBytes;
    if (!slot.rows.allocate(placed)) return false;
    // Bytes no plane fills read as 0, as in the one-thread decoder.
    std::memset(slot.rows.get(), 0, placed);
    // Packed rows are rarely much longer than plain ones; a block that
    // needs more grows its buffer.
    const uint64_t planeRow = plan_.planeRowBytes;
    const uint64_t slack = s_.raw ? 0 : planeRow / 8 + 16;
    slot.packedCapacity = std::max<uint64_t>(rows * planes * (planeRow + slack), 1);
    if (!slot.packed.allocate(slot.packedCapacity)) return false;
    if (!slot.counts.allocate(rows * planes * sizeof(uint32_t))) return false;
    if (plan_.planeBuffer && !slot.plane.allocate(std::max<uint64_t>(planeRow, 1))) return false;
    if (hook_ != nullptr && !slot.finished.allocate(rows * finishedBytes_)) return false;
    if (plan_.convert) {
        const uint64_t bytes = std::max<uint64_t>(plan_.outputRowSize, 1);
        if (!slot.scratch.allocate(bytes)) return false;
        std::memset(slot.scratch.get(), 0, bytes);
    }
    return true;
}

int32_t ParallelLoad::start(int32_t threads, bool& started) {
    started = false;
    const int64_t size = KrnFileSize64(s_.file);
    if (size < 0) return RC_READ_FAILED;
    fileSize_ = size;
    workers_ = std::min(threads, kMaxWorkers);
    for (int32_t w = 0; w < workers_; ++w) {
        files_[w].reset(KrnOpenFile(request_.fileName, KRN_O_RDONLY, KRN_S_IREAD));
        if (!files_[w].valid()) return RC_OPEN_FAILED;
    }
    slots_ = workers_ + kSpareSlots;
    for (int32_t i = 0; i < slots_; ++i) {
        ring_[i].index = i;
        if (!allocateSlot(ring_[i])) return RC_NO_MEMORY;
        if (hook_ != nullptr) {
            if (const int32_t rc = hook_->prepareSlot(i); rc != RC_SUCCESS) return rc;
        }
    }
    // Fewer threads than asked still work: the ring is shared by whoever runs.
    int32_t running = 0;
    for (; running < workers_; ++running) {
        starts_[running] = WorkerStart{this, running};
        if (threads_[running].start(&ParallelLoad::runWorker, &starts_[running]) != RC_SUCCESS) break;
    }
    workers_ = running;
    started = running > 0;
    return RC_SUCCESS;
}

void ParallelLoad::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    queued_.notify_all();
    for (int32_t w = 0; w < workers_; ++w) threads_[w].join();
}

// Rows of a run of entries that a read cut short still got: those wholly
// inside the file when the file ends within the run (a short read keeps
// what it found); none for any other failure.
int32_t rowsBeforeFailure(int64_t start, const uint32_t* sizes, int32_t entrySize, int32_t rows,
                          int64_t fileSize, bool seekFailed) {
    if (seekFailed) return 0;
    int64_t end = start;
    for (int32_t r = 0; r < rows; ++r) {
        const int64_t size = sizes != nullptr ? sizes[r] : entrySize;
        if (size > 0 && end + size > fileSize) return r;
        end += size;
    }
    return 0;  // the whole run is in the file: the read failed for another reason
}

// The block's row byte counts, plane by plane, in one read each. A table
// cut short fails at the row the one-thread decoder would fail at.
void ParallelLoad::readCounts(Slot& slot) {
    const int32_t planes = plan_.planes;
    if (s_.raw) {
        // Plain rows have no table: each plane's rows follow one another.
        for (int32_t c = 0; c < planes; ++c) {
            slot.countFailRow[c] = slot.rowCount;
            slot.data[c] = rawRowPosition(c, static_cast<uint32_t>(slot.firstRow));
        }
        return;
    }
    const int32_t width = s_.rowCountBytes;
    uint8_t chunk[kMostBlockRows * 4];
    for (int32_t c = 0; c < planes; ++c) {
        slot.countFailRow[c] = slot.rowCount;
        const int64_t bytes = int64_t{slot.rowCount} * width;
        const int32_t seek = seekTo(in_, countCursor_[c]);
        const int32_t rc = seek == RC_SUCCESS ? in_.read(chunk, bytes) : seek;
        if (rc != RC_SUCCESS) {
            slot.countFailRow[c] = rowsBeforeFailure(countCursor_[c], nullptr, width,
                                                     slot.rowCount, fileSize_, seek != RC_SUCCESS);
            slot.countFailCode[c] = rc;
            lastProduced_ = true;
        }
        slot.data[c] = dataCursor_[c];
        for (int32_t r = 0; r < slot.countFailRow[c]; ++r) {
            const uint32_t count = width == 4 ? loadU32(chunk + 4 * r) : loadU16(chunk + kRowSizeEntryBytes * r);
            slot.counts[static_cast<size_t>(r) * planes + c] = count;
            dataCursor_[c] += count;
            // Past a row no buffer takes, nothing after it is read.
            if (count > plan_.packedBytes) lastProduced_ = true;
        }
        countCursor_[c] += bytes;
    }
}

// Fills the next free slots of the ring; false once every block is out.
bool ParallelLoad::produce() {
    const int64_t blocks = (int64_t{height_} + blockRows_ - 1) / blockRows_;
    int32_t queued = 0;
    while (produced_ < blocks && !lastProduced_) {
        Slot& slot = ring_[produced_ % slots_];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (slot.state != SlotState::Free) break;
        }
        slot.block = produced_;
        slot.firstRow = static_cast<int32_t>(produced_ * blockRows_);
        slot.rowCount = std::min(blockRows_, height_ - slot.firstRow);
        slot.rc = RC_SUCCESS;
        slot.rowsDone = 0;
        readCounts(slot);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.state = SlotState::Queued;
            ++produced_;
        }
        ++queued;
    }
    // One wake-up per block: waking every worker for each would keep
    // them fighting over the lock.
    for (int32_t i = 0; i < queued; ++i) queued_.notify_one();
    return produced_ < blocks && !lastProduced_;
}

// Position of row r of plane c in plain data, or -1 when it cannot be reached.
int64_t ParallelLoad::rawRowPosition(int32_t c, uint32_t r) const {
    const uint64_t index = static_cast<uint64_t>(c) * s_.rows + r;
    uint64_t offset = 0;
    if (__builtin_mul_overflow(index, plan_.planeRowBytes, &offset)) return -1;
    const uint64_t position = static_cast<uint64_t>(s_.dataStart) + offset;
    if (position < offset || position > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(position);
}

// Plain rows: each plane's rows of the block in one read, then placed.
int32_t ParallelLoad::readRawBlock(Slot& slot, FileReader& in) {
    const int32_t planes = plan_.planes;
    const uint64_t planeRow = plan_.planeRowBytes;
    const uint64_t span = planeRow * static_cast<uint64_t>(slot.rowCount);
    int32_t readRows[kMaxPlanes] = {};
    int32_t readCode[kMaxPlanes] = {};
    for (int32_t c = 0; c < planes; ++c) {
        const int32_t seek = seekTo(in, slot.data[c]);
        uint8_t* base = slot.packed.get() + static_cast<uint64_t>(c) * span;
        const int32_t rc = seek == RC_SUCCESS ? in.read(base, static_cast<int64_t>(span)) : seek;
        readRows[c] = slot.rowCount;
        if (rc != RC_SUCCESS) {
            readRows[c] = rowsBeforeFailure(slot.data[c], nullptr, static_cast<int32_t>(planeRow), slot.rowCount,
                                            fileSize_, seek != RC_SUCCESS);
            readCode[c] = rc;
        }
    }
    ConvertTarget target = convertTarget(slot);
    for (int32_t r = 0; r < slot.rowCount; ++r) {
        uint8_t* row = placedRow(slot, r);
        for (int32_t c = 0; c < planes; ++c) {
            if (r >= readRows[c]) return readCode[c];
            const uint8_t* src = slot.packed.get() + static_cast<uint64_t>(c) * span + static_cast<uint64_t>(r) * planeRow;
            placePlaneRowAt(s_, plan_, c, src, row);
        }
        if (const int32_t rc = finishRow(slot, r, row, target); rc != RC_SUCCESS) return rc;
        slot.rowsDone = r + 1;
    }
    return RC_SUCCESS;
}

ConvertTarget ParallelLoad::convertTarget(Slot& slot) const {
    ConvertTarget target;
    target.scratch = slot.scratch.get();
    target.rowSize = plan_.outputRowSize;
    target.pixels = request_.bitmap->width;
    target.sourceStride = s_.stride;
    target.targetStride = plan_.targetStride;
    return target;
}

// A placed row converted, then handed to the hook when there is one.
int32_t ParallelLoad::finishRow(Slot& slot, int32_t r, uint8_t* row, ConvertTarget& target) {
    if (plan_.convert) {
        target.row = row;
        const int32_t rc = convertRow(*converter_, s_.mode, target);
        if (rc != RC_SUCCESS) return rc;
    }
    if (hook_ == nullptr) return RC_SUCCESS;
    return hook_->finish(slot.index, row, slot.finished.get() + static_cast<uint64_t>(r) * finishedBytes_);
}

int32_t ParallelLoad::deliver(Slot& slot, int32_t r) {
    if (hook_ != nullptr) return hook_->deliver(slot.finished.get() + static_cast<uint64_t>(r) * finishedBytes_, slot.firstRow + r);
    uint8_t* row = slot.rows.get() + static_cast<uint64_t>(r) * plan_.outputBytes;
    return deliverRow(request_, row, slot.firstRow + r, height_);
}

// One packed plane row into the output row: straight into place at the
// pixel stride, whole for a single copied plane, else through the slot's
// plane row, exactly as the one-thread decoder places it.
int32_t ParallelLoad::unpackPlaneRow(Slot& slot, int32_t c, const uint8_t* src, uint32_t count, uint8_t* row) {
    const uint64_t planeRow = plan_.planeRowBytes;
    uint8_t* dst = row + c;
    size_t step = static_cast<size_t>(s_.stride);
    if (plan_.placement == Placement::kCopyPlane0) {
        dst = row;
        step = 1;
    } else if (plan_.planeBuffer) {
        dst = slot.plane.get();
        step = 1;
    }
    if (unpackRow(src, count, dst, step, planeRow) < planeRow) return RC_BAD_FORMAT;
    if (plan_.planeBuffer && plan_.placement != Placement::kCopyPlane0) placePlaneRowAt(s_, plan_, c, dst, row);
    return RC_SUCCESS;
}

int32_t ParallelLoad::decodeRows(Slot& slot, FileReader& in) {
    if (s_.raw) return readRawBlock(slot, in);
    const int32_t planes = plan_.planes;
    const uint64_t packedRow = plan_.packedBytes;
    uint8_t* base[kMaxPlanes] = {};
    int32_t readRows[kMaxPlanes] = {};  // rows whose packed bytes arrived
    int32_t readCode[kMaxPlanes] = {};
    uint64_t spans[kMaxPlanes] = {};
    int32_t spanRows[kMaxPlanes] = {};
    uint64_t total = 0;
    // Each plane's rows of the block in one read, up to the first row
    // that cannot be decoded anyway.
    for (int32_t c = 0; c < planes; ++c) {
        for (int32_t r = 0; r < slot.countFailRow[c]; ++r, ++spanRows[c]) {
            const uint32_t count = slot.counts[static_cast<size_t>(r) * planes + c];
            if (count > packedRow) break;
            spans[c] += count;
        }
        total += spans[c];
    }
    if (total > slot.packedCapacity) {
        if (!slot.packed.allocate(total)) {
            slot.packedCapacity = 0;
            return RC_NO_MEMORY;
        }
        slot.packedCapacity = total;
    }
    uint64_t at = 0;
    for (int32_t c = 0; c < planes; ++c) {
        base[c] = slot.packed.get() + at;
        const uint64_t span = spans[c];
        at += span;
        const int32_t seek = seekTo(in, slot.data[c]);
        const int32_t rc = seek == RC_SUCCESS ? in.read(base[c], static_cast<int64_t>(span)) : seek;
        readRows[c] = slot.rowCount;
        if (rc != RC_SUCCESS) {
            uint32_t sizes[kMostBlockRows];
            for (int32_t r = 0; r < spanRows[c]; ++r) sizes[r] = slot.counts[static_cast<size_t>(r) * planes + c];
            readRows[c] = rowsBeforeFailure(slot.data[c], sizes, 0, spanRows[c], fileSize_, seek != RC_SUCCESS);
            readCode[c] = rc;
        }
    }
    uint64_t offset[kMaxPlanes] = {};
    ConvertTarget target = convertTarget(slot);
    for (int32_t r = 0; r < slot.rowCount; ++r) {
        uint8_t* row = placedRow(slot, r);
        for (int32_t c = 0; c < planes; ++c) {
            if (r >= slot.countFailRow[c]) return slot.countFailCode[c];
            const uint32_t count = slot.counts[static_cast<size_t>(r) * planes + c];
            if (count > packedRow) return RC_BAD_FORMAT;
            if (r >= readRows[c]) return readCode[c];
            const uint8_t* src = base[c] + offset[c];
            offset[c] += count;
            const int32_t rc = unpackPlaneRow(slot, c, src, count, row);
            if (rc != RC_SUCCESS) return rc;
        }
        if (const int32_t rc = finishRow(slot, r, row, target); rc != RC_SUCCESS) return rc;
        slot.rowsDone = r + 1;
    }
    return RC_SUCCESS;
}

void ParallelLoad::decode(Slot& slot, FileReader& in) { slot.rc = decodeRows(slot, in); }

void ParallelLoad::work(int32_t worker) {
    FileReader in(files_[worker].get(), s_.version);
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return stop_ || nextQueued_ < produced_; });
            if (stop_) return;
            slot = &ring_[nextQueued_ % slots_];
            ++nextQueued_;
        }
        decode(*slot, in);
        bool awaited = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot->state = SlotState::Done;
            awaited = slot->block == awaited_;
        }
        if (awaited) decoded_.notify_one();
    }
}

int32_t ParallelLoad::run() {
    for (int64_t next = 0;; ++next) {
        const bool more = produce();
        if (next >= produced_) return RC_SUCCESS;  // every row delivered
        Slot& slot = ring_[next % slots_];
        {
            std::unique_lock<std::mutex> lock(mutex_);
            awaited_ = next;
            decoded_.wait(lock, [&slot] { return slot.state == SlotState::Done; });
            awaited_ = -1;
        }
        for (int32_t r = 0; r < slot.rowsDone; ++r) {
            const int32_t rc = deliver(slot, r);
            if (rc != RC_SUCCESS) return rc;
        }
        if (slot.rc != RC_SUCCESS) return slot.rc;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.state = SlotState::Free;
        }
        (void)more;
    }
}

// What both kinds of load need: rows the workers can find and place.
bool workersCanPlace(const CompositeSource& source, const RowPlan& plan) {
    if (source.depth > 16 || plan.planes <= 0 || plan.planes > kMaxPlanes || plan.planeRowBytes == 0) return false;
    // ZIP data takes the serial path.
    if (!source.raw && (source.compression == kCompressionZip || source.compression == kCompressionZipPrediction))
        return false;
    if (!source.raw && source.rowCountBytes != kRowSizeEntryBytes && source.rowCountBytes != 4) return false;
    const Placement placement = plan.placement;
    return placement == Placement::kInterleave || placement == Placement::kSplit16 ||
           placement == Placement::kWords16 || placement == Placement::kCopyPlane0;
}

int32_t runInParallel(const LoadRequest& request, const CompositeSource& source, const RowPlan& plan,
                      const Converter* converter, const PackedPlanes& planes, int32_t threads,
                      ParallelRowHook* hook, bool& handled) {
    handled = false;
    // Large (a ring of slots): on the kernel's heap rather than the stack.
    KrnBlock<ParallelLoad> memory(sizeof(ParallelLoad));
    if (!memory) {
        handled = true;
        return RC_NO_MEMORY;
    }
    ParallelLoad* load = new (memory.get()) ParallelLoad(request, source, plan, converter, planes, hook);
    bool started = false;
    int32_t rc = load->start(threads, started);
    handled = rc != RC_SUCCESS || started;
    if (rc == RC_SUCCESS && started) rc = load->run();
    load->~ParallelLoad();
    return rc;
}

}  // namespace

bool runsInParallel(const LoadRequest& request, const CompositeSource& source, const RowPlan& plan) {
    if (KrnGetThreadCount() < 2 || request.fileName == nullptr) return false;
    if (!workersCanPlace(source, plan)) return false;
    if (plan.convert) {
        if (source.depth > 8) return false;
        // The converted row must depend on this row's samples alone: every
        // byte the conversion reads is placed anew for each row.
        const int32_t samples = kSamples[source.mode == kModeCmyk ? 0 : 1];
        if (source.stride != samples || plan.planes != samples || plan.targetStride != 3) return false;
    }
    return request.bitmap->height > blockRows(plan);
}

int32_t loadCompositeInParallel(const LoadRequest& request, const CompositeSource& source,
                                const RowPlan& plan, const Converter* converter, const PackedPlanes& planes,
                                bool& handled) {
    return runInParallel(request, source, plan, converter, planes, KrnGetThreadCount(), nullptr, handled);
}

bool hookRunsInParallel(int32_t threads, const CompositeSource& source, const RowPlan& plan, int32_t height) {
    if (threads < 2 || plan.convert || !workersCanPlace(source, plan)) return false;
    return height > blockRows(plan);
}

int32_t loadRowsInParallel(const LoadRequest& request, const CompositeSource& source, const RowPlan& plan,
                           const PackedPlanes& planes, int32_t threads, ParallelRowHook& hook, bool& handled) {
    return runInParallel(request, source, plan, nullptr, planes, threads, &hook, handled);
}

}  // namespace pxpsd

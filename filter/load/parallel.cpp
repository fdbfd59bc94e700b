#include "load/parallel.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "base/failure.h"
#include "base/guards.h"
#include "psd/limits.h"
#include "psd/stream.h"

namespace pxpsd {
namespace {

using limits::kMostThreadedSlots;
using limits::kMostWorkers;
using limits::kSpareThreadedSlots;

enum class SlotState { Free, Queued, Done };

// One block of rows on its way through the ring.
struct Slot {
    RowBlock block;
    KrnBlock<> placed;    // the block's placed rows, plan.outputBytes apart; one when the sink finishes rows
    KrnBlock<> finished;  // a finishing sink's rows, finishedBytes apart
    KrnBlock<> scratch;   // conversion
    int64_t number = 0;   // the block's, in the image
    int32_t index = 0;    // in the ring
    // Set by the worker.
    int32_t rc = RC_SUCCESS;
    const char* why = nullptr;  // the refusal's text, for the caller's thread
    int32_t rowsDone = 0;
    SlotState state = SlotState::Free;
};

class ParallelLoad {
public:
    ParallelLoad(CompositeRows& rows, const RowPlan& plan, const Converter* converter, RowSink& sink)
        : rows_(rows),
          plan_(plan),
          converter_(converter),
          sink_(sink),
          height_(static_cast<int32_t>(plan.height)),
          finishedBytes_(sink.finishedBytes()) {}
    ~ParallelLoad() { stopWorkers(); }
    ParallelLoad(const ParallelLoad&) = delete;
    ParallelLoad& operator=(const ParallelLoad&) = delete;

    // The workers' files, memory and threads. A failure of the kernel ends
    // the load with its result; when no thread starts, `started` stays
    // false and the caller decodes on its own thread instead.
    int32_t start(const char* fileName, bool& started);
    int32_t run();

private:
    bool allocateSlot(Slot& slot);
    bool produce();
    int32_t decode(Slot& slot, FileReader& in);
    int32_t finishRow(Slot& slot, int32_t r, uint8_t* row, ConvertTarget& target);
    uint8_t* placedRow(Slot& slot, int32_t r) const {
        return slot.placed.get() + (finishedBytes_ > 0 ? 0 : static_cast<uint64_t>(r) * plan_.outputBytes);
    }
    int32_t deliver(Slot& slot, int32_t r);
    void work(int32_t worker);
    static void runWorker(void* arg) {
        auto* start = static_cast<WorkerStart*>(arg);
        start->load->work(start->worker);
    }
    void stopWorkers();

    CompositeRows& rows_;
    const RowPlan& plan_;
    const Converter* converter_;
    RowSink& sink_;
    const int32_t height_;
    const uint64_t finishedBytes_;

    int32_t workers_ = 0;
    int32_t slots_ = 0;
    KrnFileGuard files_[kMostWorkers];
    KrnThreadGuard threads_[kMostWorkers];
    struct WorkerStart {
        ParallelLoad* load;
        int32_t worker;
    };
    WorkerStart starts_[kMostWorkers];
    Slot ring_[kMostThreadedSlots];

    std::mutex mutex_;
    std::condition_variable queued_;   // a block to decode, or stop
    std::condition_variable decoded_;  // a block is done
    int64_t nextQueued_ = 0;           // next block a worker takes
    int64_t produced_ = 0;             // blocks handed to the workers
    int64_t awaited_ = -1;             // the block the caller's thread waits for
    bool lastProduced_ = false;        // no block after the last one produced is needed
    bool stop_ = false;
};

bool ParallelLoad::allocateSlot(Slot& slot) {
    const uint64_t rows = static_cast<uint64_t>(plan_.blockRows);
    // A finishing sink takes each row as soon as it is placed: one placed row is enough.
    const uint64_t placed = (finishedBytes_ > 0 ? 1 : rows) * plan_.outputBytes;
    if (!slot.placed.allocate(placed)) return false;
    // Bytes no plane fills read as 0, as in the one-thread decoder.
    std::memset(slot.placed.get(), 0, placed);
    const bool views = plan_.placement != Placement::kCopyPlane0 && plan_.placement != Placement::kInterleave;
    if (!slot.block.allocate(rows_, plan_.blockRows, plan_.planes, views && !rows_.raw())) return false;
    if (finishedBytes_ > 0 && !slot.finished.allocate(rows * finishedBytes_)) return false;
    if (plan_.convert) {
        const uint64_t bytes = std::max<uint64_t>(plan_.outputRowSize, 1);
        if (!slot.scratch.allocate(bytes)) return false;
        std::memset(slot.scratch.get(), 0, bytes);
    }
    return true;
}

int32_t ParallelLoad::start(const char* fileName, bool& started) {
    started = false;
    if (const int32_t rc = rows_.prepareBlocks(); rc != RC_SUCCESS) return rc;
    workers_ = std::min(plan_.threads, kMostWorkers);
    for (int32_t w = 0; w < workers_; ++w) {
        files_[w].reset(KrnOpenFile(fileName, KRN_O_RDONLY, KRN_S_IREAD));
        if (!files_[w].valid()) return RC_OPEN_FAILED;
    }
    slots_ = workers_ + kSpareThreadedSlots;
    for (int32_t i = 0; i < slots_; ++i) {
        ring_[i].index = i;
        if (!allocateSlot(ring_[i])) return RC_NO_MEMORY;
        if (finishedBytes_ > 0) {
            if (const int32_t rc = sink_.prepareSlot(i); rc != RC_SUCCESS) return rc;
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

// Fills the next free slots of the ring; false once every block is out.
bool ParallelLoad::produce() {
    const int32_t blockRows = plan_.blockRows;
    const int64_t blocks = (int64_t{height_} + blockRows - 1) / blockRows;
    int32_t queued = 0;
    while (produced_ < blocks && !lastProduced_) {
        Slot& slot = ring_[produced_ % slots_];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (slot.state != SlotState::Free) break;
        }
        slot.number = produced_;
        const int32_t firstRow = static_cast<int32_t>(produced_ * blockRows);
        slot.rc = RC_SUCCESS;
        slot.why = nullptr;
        slot.rowsDone = 0;
        if (!rows_.findBlock(slot.block, static_cast<uint32_t>(firstRow), std::min(blockRows, height_ - firstRow)))
            lastProduced_ = true;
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

// A placed row converted, then finished when the sink finishes rows.
int32_t ParallelLoad::finishRow(Slot& slot, int32_t r, uint8_t* row, ConvertTarget& target) {
    if (plan_.convert) {
        target.row = row;
        const int32_t rc = convertRow(*converter_, plan_.mode, target);
        if (rc != RC_SUCCESS) return rc;
    }
    if (finishedBytes_ == 0) return RC_SUCCESS;
    return sink_.finish(slot.index, row, slot.finished.get() + static_cast<uint64_t>(r) * finishedBytes_);
}

int32_t ParallelLoad::deliver(Slot& slot, int32_t r) {
    const uint32_t index = slot.block.firstRow() + static_cast<uint32_t>(r);
    if (finishedBytes_ > 0)
        return sink_.deliver(slot.finished.get() + static_cast<uint64_t>(r) * finishedBytes_, index);
    return sink_.deliver(slot.placed.get() + static_cast<uint64_t>(r) * plan_.outputBytes, index);
}

int32_t ParallelLoad::decode(Slot& slot, FileReader& in) {
    if (const int32_t rc = slot.block.fetch(in); rc != RC_SUCCESS) return rc;
    ConvertTarget target = convertTarget(plan_, nullptr, slot.scratch.get());
    for (int32_t r = 0; r < slot.block.rowCount(); ++r) {
        uint8_t* row = placedRow(slot, r);
        if (const int32_t rc = placeRow(slot.block, plan_, r, row); rc != RC_SUCCESS) return rc;
        if (const int32_t rc = finishRow(slot, r, row, target); rc != RC_SUCCESS) return rc;
        slot.rowsDone = r + 1;
    }
    return RC_SUCCESS;
}

void ParallelLoad::work(int32_t worker) {
    FileReader in(files_[worker].get(), rows_.source().version);
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return stop_ || nextQueued_ < produced_; });
            if (stop_) return;
            slot = &ring_[nextQueued_ % slots_];
            ++nextQueued_;
        }
        forgetFailure();
        slot->rc = decode(*slot, in);
        slot->why = failureTextFor(slot->rc);
        bool awaited = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot->state = SlotState::Done;
            awaited = slot->number == awaited_;
        }
        if (awaited) decoded_.notify_one();
    }
}

int32_t ParallelLoad::run() {
    for (int64_t next = 0;; ++next) {
        produce();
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
        if (slot.rc != RC_SUCCESS) return refuseCarried(slot.rc, slot.why);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.state = SlotState::Free;
        }
    }
}

}  // namespace

int32_t decodeInParallel(CompositeRows& rows, const RowPlan& plan, const Converter* converter, RowSink& sink,
                         const char* fileName, bool& handled) {
    handled = false;
    // Large (a ring of slots): on the kernel's heap rather than the stack.
    KrnBlock<ParallelLoad> memory(sizeof(ParallelLoad));
    if (!memory) {
        handled = true;
        return RC_NO_MEMORY;
    }
    ParallelLoad* load = new (memory.get()) ParallelLoad(rows, plan, converter, sink);
    bool started = false;
    int32_t rc = load->start(fileName, started);
    handled = rc != RC_SUCCESS || started;
    if (rc == RC_SUCCESS && started) rc = load->run();
    load->~ParallelLoad();
    return rc;
}

}  // namespace pxpsd

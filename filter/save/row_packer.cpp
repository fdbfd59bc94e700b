#include "save/row_packer.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "host/guards.h"
#include "save/encoder.h"

namespace pxpsd {
namespace {

constexpr int32_t kMaxWorkers = 8;
// Bytes of plain rows a batch aims at: a megabyte keeps every worker busy
// for a while between hand-overs, and two batches with room for their
// packed forms (twice the rows) stay near 6 MB, well under the 16 MB a
// save may add to its source.
constexpr uint64_t kBatchBytes = 1024 * 1024;
constexpr uint64_t kMostBatchRows = 256;
// Rows a worker claims at a time: enough to keep the lock quiet.
constexpr uint64_t kClaimBytes = 64 * 1024;

uint64_t batchRowsFor(uint64_t rowBytes) {
    return std::clamp<uint64_t>(kBatchBytes / std::max<uint64_t>(rowBytes, 1), 1, kMostBatchRows);
}

uint64_t packedRoom(uint64_t rowBytes) {
    // packRow wants twice the row, never less than its worst case.
    return std::max<uint64_t>(2 * std::max<uint64_t>(rowBytes, 1),
                              static_cast<uint64_t>(packedRowBound(static_cast<int64_t>(rowBytes))));
}

struct Batch {
    KrnBlock<> rows;
    KrnBlock<> packed;
    KrnBlock<int32_t> sizes;
    uint64_t first = 0;   // index of the batch's first row
    uint64_t count = 0;   // rows in it
    uint64_t claimed = 0;  // rows handed to workers
    uint64_t packedRows = 0;  // rows packed
};

class ParallelPacker {
public:
    ParallelPacker(PackedRowStream& stream, uint64_t rows, uint64_t rowBytes)
        : stream_(stream), rows_(rows), rowBytes_(rowBytes), room_(packedRoom(rowBytes)),
          batchRows_(batchRowsFor(rowBytes)),
          claimRows_(std::max<uint64_t>(kClaimBytes / std::max<uint64_t>(rowBytes, 1), 1)) {}
    ~ParallelPacker() { stop(); }
    ParallelPacker(const ParallelPacker&) = delete;
    ParallelPacker& operator=(const ParallelPacker&) = delete;

    int32_t allocate();
    // Workers started; 0 when the kernel refused every thread.
    int32_t startWorkers(int32_t threads);
    int32_t run();

private:
    static void runWorker(void* arg) { static_cast<ParallelPacker*>(arg)->work(); }
    void work();
    void stop();
    int32_t fill(Batch& batch, uint64_t first);
    void submit(Batch& batch);
    void awaitPacked(Batch& batch);
    int32_t putAll(const Batch& batch);
    void packRange(Batch& batch, uint64_t from, uint64_t to);

    PackedRowStream& stream_;
    const uint64_t rows_;
    const uint64_t rowBytes_;
    const uint64_t room_;
    const uint64_t batchRows_;
    const uint64_t claimRows_;
    Batch batches_[2];
    KrnThreadGuard threads_[kMaxWorkers];
    int32_t workers_ = 0;

    std::mutex mutex_;
    std::condition_variable work_;    // rows to claim, or stop
    std::condition_variable packed_;  // the submitted batch is packed
    Batch* current_ = nullptr;        // the batch the workers take rows from
    bool stop_ = false;
};

int32_t ParallelPacker::allocate() {
    for (Batch& b : batches_) {
        if (!b.rows.allocate(batchRows_ * std::max<uint64_t>(rowBytes_, 1)) || !b.packed.allocate(batchRows_ * room_) ||
            !b.sizes.allocate(batchRows_ * sizeof(int32_t)))
            return RC_NO_MEMORY;
    }
    return RC_SUCCESS;
}

int32_t ParallelPacker::startWorkers(int32_t threads) {
    const int32_t wanted = std::min(threads, kMaxWorkers);
    for (; workers_ < wanted; ++workers_)
        if (threads_[workers_].start(&ParallelPacker::runWorker, this) != RC_SUCCESS) break;
    return workers_;
}

void ParallelPacker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (int32_t w = 0; w < workers_; ++w) threads_[w].join();
    workers_ = 0;
}

void ParallelPacker::packRange(Batch& batch, uint64_t from, uint64_t to) {
    const int32_t n = static_cast<int32_t>(rowBytes_);
    for (uint64_t r = from; r < to; ++r)
        batch.sizes[r] = packRow(batch.rows.get() + r * rowBytes_, n, batch.packed.get() + r * room_);
}

void ParallelPacker::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || (current_ != nullptr && current_->claimed < current_->count); });
        if (stop_) return;
        Batch& batch = *current_;
        const uint64_t from = batch.claimed;
        const uint64_t to = std::min(batch.count, from + claimRows_);
        batch.claimed = to;
        lock.unlock();
        packRange(batch, from, to);
        lock.lock();
        batch.packedRows += to - from;
        if (batch.packedRows == batch.count) packed_.notify_one();
    }
}

int32_t ParallelPacker::fill(Batch& batch, uint64_t first) {
    batch.first = first;
    batch.claimed = 0;
    batch.packedRows = 0;
    const uint64_t wanted = std::min(batchRows_, rows_ - first);
    for (batch.count = 0; batch.count < wanted; ++batch.count) {
        const int32_t rc = stream_.fetch(first + batch.count, batch.rows.get() + batch.count * rowBytes_);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

void ParallelPacker::submit(Batch& batch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = &batch;
    }
    work_.notify_all();
}

void ParallelPacker::awaitPacked(Batch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    packed_.wait(lock, [&batch] { return batch.packedRows == batch.count; });
    current_ = nullptr;
}

int32_t ParallelPacker::putAll(const Batch& batch) {
    for (uint64_t r = 0; r < batch.count; ++r) {
        const int32_t rc = stream_.put(batch.first + r, batch.packed.get() + r * room_, batch.sizes[r]);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// The caller fills the next batch while the workers pack the one before.
// A failing fetch ends the batch at the row before it: the rows already
// fetched are still packed and put, as one thread would, then the
// failure is the result.
int32_t ParallelPacker::run() {
    Batch* packing = nullptr;
    int32_t fetched = RC_SUCCESS;
    for (uint64_t first = 0, turn = 0;; first += batchRows_, turn ^= 1) {
        Batch* filling = first < rows_ && fetched == RC_SUCCESS ? &batches_[turn] : nullptr;
        if (filling != nullptr) fetched = fill(*filling, first);
        if (packing != nullptr) {
            awaitPacked(*packing);
            const int32_t rc = putAll(*packing);
            if (rc != RC_SUCCESS) return rc;
        }
        if (filling == nullptr || filling->count == 0) return fetched;
        submit(*filling);
        packing = filling;
    }
}

// Rows fetched, packed and put one after another on the caller's thread.
int32_t packRowsHere(PackedRowStream& stream, uint64_t rows, uint64_t rowBytes) {
    KrnBlock<> row, packed;
    if (!row.allocate(std::max<uint64_t>(rowBytes, 1)) || !packed.allocate(packedRoom(rowBytes))) return RC_NO_MEMORY;
    for (uint64_t r = 0; r < rows; ++r) {
        int32_t rc = stream.fetch(r, row.get());
        if (rc != RC_SUCCESS) return rc;
        const int32_t size = packRow(row.get(), static_cast<int32_t>(rowBytes), packed.get());
        rc = stream.put(r, packed.get(), size);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

}  // namespace

bool packsInParallel(int32_t threads, uint64_t rows, uint64_t rowBytes) {
    return threads > 1 && rowBytes > 0 && rowBytes <= INT32_MAX / 2 && rows > batchRowsFor(rowBytes);
}

int32_t packRowsInParallel(PackedRowStream& stream, uint64_t rows, uint64_t rowBytes, int32_t threads) {
    if (!packsInParallel(threads, rows, rowBytes)) return packRowsHere(stream, rows, rowBytes);
    KrnBlock<ParallelPacker> memory(sizeof(ParallelPacker));
    if (!memory) return RC_NO_MEMORY;
    ParallelPacker* packer = new (memory.get()) ParallelPacker(stream, rows, rowBytes);
    int32_t rc = packer->allocate();
    // With no worker started the rows go on the caller's thread alone.
    const bool workers = rc == RC_SUCCESS && packer->startWorkers(threads) > 0;
    if (workers) rc = packer->run();
    packer->~ParallelPacker();
    if (rc == RC_SUCCESS && !workers) return packRowsHere(stream, rows, rowBytes);
    return rc;
}

}  // namespace pxpsd

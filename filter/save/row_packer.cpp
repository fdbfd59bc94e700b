#include "save/row_packer.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/failure.h"
#include "base/guards.h"
#include "save/encoder.h"

namespace pxpsd {
namespace {

// Three workers pack an 8000-pixel photograph's rows faster than the
// caller fetches them and one worker writes them; more were measured slower
// on a busy machine (each hand-over wakes a thread that must find a
// processor) and no faster on an idle one.
constexpr int32_t kMaxWorkers = 3;
// Four batches in turn: the caller fills one while the workers pack the
// next ones and one of them writes the oldest, so that neither the host's
// rows nor the writes wait for each other; a fourth absorbs a worker that
// waits for a processor (three were measured about a tenth slower on a busy
// machine, six no faster).
constexpr uint64_t kBatchCount = 4;
// Bytes of plain rows a batch aims at: half a megabyte keeps every worker
// busy for a while between hand-overs, and the four batches with room for
// their packed forms stay near 6 MB, well under the 16 MB a save may add to
// its source.
constexpr uint64_t kBatchBytes = 512 * 1024;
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
    uint64_t first = 0;       // index of the batch's first row
    uint64_t count = 0;       // rows in it
    uint64_t claimed = 0;     // rows handed to workers
    uint64_t packedRows = 0;  // rows packed
};

// Batch number s (counted from the first) lives in batches_[s % kBatchCount].
// The caller fills batch s once batch s - kBatchCount is written, and hands
// it over by counting it in submitted_; workers claim rows of the oldest
// batch not fully claimed, and whichever finds the oldest unwritten batch
// packed while nobody writes puts its rows, so the puts go in order.
class ParallelPacker {
public:
    ParallelPacker(PackedRowStream& stream, uint64_t rows, uint64_t rowBytes)
        : stream_(stream),
          rows_(rows),
          rowBytes_(rowBytes),
          room_(packedRoom(rowBytes)),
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
    Batch& batch(uint64_t number) { return batches_[number % kBatchCount]; }
    bool canWrite() {
        return !writing_ && putResult_ == RC_SUCCESS && written_ < submitted_ &&
               batch(written_).packedRows == batch(written_).count;
    }
    void writeOldest(std::unique_lock<std::mutex>& lock);
    void packSome(std::unique_lock<std::mutex>& lock, Batch& b);
    int32_t fill(Batch& batch, uint64_t first);
    void submit(uint64_t number);
    int32_t awaitWritten(uint64_t number);
    int32_t putAll(const Batch& batch);
    void packRange(Batch& batch, uint64_t from, uint64_t to);

    PackedRowStream& stream_;
    const uint64_t rows_;
    const uint64_t rowBytes_;
    const uint64_t room_;
    const uint64_t batchRows_;
    const uint64_t claimRows_;
    Batch batches_[kBatchCount];
    KrnThreadGuard threads_[kMaxWorkers];
    int32_t workers_ = 0;

    std::mutex mutex_;
    std::condition_variable work_;    // a batch submitted, or stop
    std::condition_variable freed_;   // a batch written, or a put failed
    uint64_t submitted_ = 0;          // batches handed to the workers
    uint64_t claiming_ = 0;           // the batch rows are claimed from
    uint64_t written_ = 0;            // batches put
    bool writing_ = false;            // a worker is putting batch written_
    int32_t putResult_ = RC_SUCCESS;  // the first failed put ends the writing
    const char* putWhy_ = nullptr;    // its refusal's text, for the caller's thread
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

// Called and left with the lock held.
void ParallelPacker::writeOldest(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    const Batch& b = batch(written_);
    lock.unlock();
    forgetFailure();
    const int32_t rc = putAll(b);
    const char* why = failureTextFor(rc);
    lock.lock();
    writing_ = false;
    if (rc != RC_SUCCESS) {
        putResult_ = rc;
        putWhy_ = why;
    } else ++written_;
    freed_.notify_one();
}

// Called and left with the lock held.
void ParallelPacker::packSome(std::unique_lock<std::mutex>& lock, Batch& b) {
    const uint64_t from = b.claimed;
    const uint64_t to = std::min(b.count, from + claimRows_);
    b.claimed = to;
    // Workers wake one another while rows are left to claim: the caller
    // wakes only the first, and goes back to the host at once.
    if (to < b.count) work_.notify_one();
    lock.unlock();
    packRange(b, from, to);
    lock.lock();
    b.packedRows += to - from;
}

void ParallelPacker::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each change a waiting worker could act on comes with a notice (a
    // submitted batch, rows left after a claim) or is made by a worker that
    // looks again itself before it waits: the one that packs a batch's last
    // rows, the one that ends a write.
    while (!stop_) {
        if (canWrite()) {
            writeOldest(lock);
        } else if (claiming_ < submitted_ && batch(claiming_).claimed < batch(claiming_).count) {
            packSome(lock, batch(claiming_));
        } else if (claiming_ < submitted_) {
            ++claiming_;
        } else {
            work_.wait(lock);
        }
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

void ParallelPacker::submit(uint64_t number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        submitted_ = number + 1;
    }
    work_.notify_one();
}

// Waits until fewer than `number` batches are left to write; the first
// failed put, if any.
int32_t ParallelPacker::awaitWritten(uint64_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return putResult_ != RC_SUCCESS || submitted_ - written_ < number; });
    return refuseCarried(putResult_, putWhy_);
}

int32_t ParallelPacker::putAll(const Batch& batch) {
    for (uint64_t r = 0; r < batch.count; ++r) {
        const int32_t rc = stream_.put(batch.first + r, batch.packed.get() + r * room_, batch.sizes[r]);
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// A failing fetch ends the batch at the row before it: the rows already
// fetched are still packed and put, as one thread would, then the failure
// is the result. A failed put ends the filling at the next batch.
int32_t ParallelPacker::run() {
    int32_t fetched = RC_SUCCESS;
    for (uint64_t number = 0, first = 0; first < rows_ && fetched == RC_SUCCESS; ++number, first += batchRows_) {
        if (awaitWritten(kBatchCount) != RC_SUCCESS) break;
        Batch& b = batch(number);
        fetched = fill(b, first);
        if (b.count > 0) submit(number);
    }
    const int32_t put = awaitWritten(1);
    return put != RC_SUCCESS ? put : fetched;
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

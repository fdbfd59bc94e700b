// Owners for what a call acquires from the kernel and the colour library,
// so that every way out of an operation gives it back.
#pragma once

#include <px/color.h>
#include <px/kernel.h>

#include <cstdint>
#include <utility>

namespace pxpsd {

// A KrnAlloc block.
template <typename T = uint8_t>
class KrnBlock {
public:
    KrnBlock() = default;
    explicit KrnBlock(uint64_t bytes) { allocate(bytes); }
    ~KrnBlock() { reset(); }
    KrnBlock(const KrnBlock&) = delete;
    KrnBlock& operator=(const KrnBlock&) = delete;
    KrnBlock(KrnBlock&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    KrnBlock& operator=(KrnBlock&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }

    // False when the size does not fit the kernel's 32-bit request or the
    // kernel has no memory.
    bool allocate(uint64_t bytes) {
        reset();
        if (bytes > UINT32_MAX) return false;
        p_ = static_cast<T*>(KrnAlloc(static_cast<uint32_t>(bytes)));
        return p_ != nullptr;
    }
    void reset() {
        KrnFree(p_);
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* release() { return std::exchange(p_, nullptr); }
    T& operator[](size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A file the module opened itself; closed on every way out. close() reports
// the result of the final flush.
class KrnFileGuard {
public:
    KrnFileGuard() = default;
    explicit KrnFileGuard(int32_t file) : file_(file) {}
    ~KrnFileGuard() { close(); }
    KrnFileGuard(const KrnFileGuard&) = delete;
    KrnFileGuard& operator=(const KrnFileGuard&) = delete;

    int32_t get() const { return file_; }
    bool valid() const { return file_ >= 0; }
    // Takes over another handle, closing the one held.
    void reset(int32_t file) {
        close();
        file_ = file;
    }
    int32_t close() {
        if (file_ < 0) return RC_SUCCESS;
        int32_t rc = KrnCloseFile(file_);
        file_ = -1;
        return rc;
    }

private:
    int32_t file_ = -1;
};

// A thread the module started through the kernel; joined on every way out,
// so no worker outlives the state it works on.
class KrnThreadGuard {
public:
    KrnThreadGuard() = default;
    ~KrnThreadGuard() { join(); }
    KrnThreadGuard(const KrnThreadGuard&) = delete;
    KrnThreadGuard& operator=(const KrnThreadGuard&) = delete;

    int32_t start(KrnThreadFn fn, void* arg) {
        join();
        return KrnStartThread(fn, arg, &thread_);
    }
    void join() { KrnJoinThread(std::exchange(thread_, nullptr)); }
    bool running() const { return thread_ != nullptr; }

private:
    KrnThread* thread_ = nullptr;
};

// Runs a callable once when the scope ends, unless dismissed.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (active_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void dismiss() { active_ = false; }
    void runNow() {
        if (active_) {
            active_ = false;
            f_();
        }
    }

private:
    F f_;
    bool active_ = true;
};

}  // namespace pxpsd

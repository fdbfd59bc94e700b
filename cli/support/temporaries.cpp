#include "support/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace pxcli {
namespace {

// The handler may not allocate, so the table is fixed: a command has at most
// a staged output or export folder, a file being written inside it and a copy
// of its input at once, far fewer than this.
constexpr int kSlots = 32;

enum : int { kFree = 0, kFilling, kFile, kFolder };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};

Slot slots[kSlots];
std::atomic<bool> dying{false};
// Threads inside a SignalsHeld section. Holding the signals off on one thread
// does not keep them from another (a process-directed signal goes to any
// thread that takes it), so the handler waits for these sections to end.
std::atomic<int> holding{0};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only system calls from here on: the handler runs between any two
// instructions of any thread. The entries of a staged folder are read with
// getdents64 (opendir allocates); a file made while they are removed keeps
// rmdir from succeeding, so the walk is tried again a few times.
struct LinuxDirent {
    ino64_t ino;
    off64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

bool emptyFolder(const char* path) {
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buffer[8192];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer + at);
            const char* name = buffer + at + offsetof(LinuxDirent, name);
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(dir, name, 0);
            at += entry->reclen;
        }
    }
    close(dir);
    return true;
}

void removeFolder(const char* path) {
    for (int tries = 0; tries < 8; ++tries) {
        if (rmdir(path) == 0 || errno == ENOENT) return;
        if (!emptyFolder(path)) return;
    }
}

void removeAll() {
    for (Slot& slot : slots) {
        const int state = slot.state.load(std::memory_order_acquire);
        if (state == kFile) unlink(slot.path);
    }
    // Folders after files: a file staged inside an export folder is gone by now.
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) == kFolder) removeFolder(slot.path);
    }
}

void onSignal(int sig) {
    // A second signal, on this thread or another, waits for the first to finish.
    if (dying.exchange(true)) {
        for (;;) pause();
    }
    const int saved = errno;
    // A name being made or a replacement under way ends first (within a
    // few system calls); a bound keeps a stuck one from keeping the command alive.
    for (int waits = 0; waits < 1000 && holding.load() > 0; ++waits) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    removeAll();
    // Dying of the signal itself (rather than _exit(128 + sig)) tells a
    // parent the truth: a shell sees 128 + sig either way, but a loop in
    // bash stops on a child killed by SIGINT, and wait() reports WIFSIGNALED.
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    errno = saved;
    _exit(128 + sig);
}

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void removeTemporariesOnSignal() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The other three wait while one is handled.
    action.sa_mask = interruptSet();
    for (int sig : kSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // A signal ignored by whoever started the command stays ignored
        // (nohup, a background job of a shell without job control).
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

SignalsHeld::SignalsHeld() {
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    holding.fetch_add(1);
    // The handler has begun on another thread and may have walked the table
    // already: nothing more is made or moved; it ends the process.
    if (dying.load()) {
        holding.fetch_sub(1);
        for (;;) pause();
    }
}

SignalsHeld::~SignalsHeld() {
    holding.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

Temporary::Temporary(const char* path, Kind kind) {
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
        std::memcpy(slots[i].path, path, length + 1);
        slots[i].state.store(kind == Kind::File ? kFile : kFolder, std::memory_order_release);
        slot_ = i;
        return;
    }
}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
    if (this != &other) {
        forget();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void Temporary::forget() {
    if (slot_ < 0) return;
    slots[slot_].state.store(kFree, std::memory_order_release);
    slot_ = -1;
}

}  // namespace pxcli

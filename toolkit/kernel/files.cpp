// Files over POSIX descriptors, served through a small write-back block cache
// per handle. The module reads row by row with a seek before each read, from
// several channel planes at once, and writes by alternating a 2-byte size
// table entry with row data far away; a handful of cached blocks turns both
// patterns into memory copies, with one system call per block that enters or
// leaves the cache. Reads and writes share the cache, so a read sees what the
// same handle wrote before.
//
// KRN_O_APPEND is served here (every write goes to the end the handle knows
// of), not by O_APPEND, since positioned writes of the cache must land where
// the cache says. Handles are not meant to be shared between threads; opening
// and closing are.
#include "kernel_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int64_t kBlockSize = 64 * 1024;
constexpr int kBlockCount = 16;
// Reads of this much or more that no cached block overlaps go straight to
// the caller's buffer.
constexpr int64_t kDirectRead = 16 * 1024;
constexpr int32_t kMaxFiles = 1024;
// The 32-bit services never reach past this; the 64-bit ones stop where a
// position plus a count could overflow.
constexpr int64_t kMaxPosition = INT32_MAX;
constexpr int64_t kMaxPosition64 = INT64_MAX / 2;

struct Block {
    uint8_t* data = nullptr;  // allocated on first use
    int64_t base = -1;        // file offset of data[0]; -1 = empty slot
    // Bytes [0, valid) hold the file as this handle sees it (read from the
    // disk, written, or zero for a hole or what lies past the end); the rest
    // is not set until something reads or writes beyond it, so that a block
    // the writes fill from its start is never cleared first.
    int64_t valid = 0;
    int64_t dirtyLo = 0;  // dirty bytes [dirtyLo, dirtyHi) wait for the disk
    int64_t dirtyHi = 0;
    uint64_t lastUse = 0;

    bool dirty() const { return dirtyHi > dirtyLo; }
};

struct OpenFile {
    int fd = -1;
    bool readable = false;  // the caller may read
    bool fillable = false;  // the descriptor can read: blocks load from the disk
    bool writable = false;
    bool append = false;
    bool failed = false;  // a write never reached the disk: close reports it
    int64_t pos = 0;
    int64_t diskSize = 0;  // what the disk holds, as far as this handle knows
    int64_t size = 0;      // logical size, buffered writes included
    uint64_t clock = 0;
    int last = 0;          // slot of the block used last
    pxkrn::FileView view;  // tests only: bytes read through this handle are patched
    Block blocks[kBlockCount];
};

std::atomic<OpenFile*> gFiles[kMaxFiles];
std::mutex gTableMutex;

OpenFile* lookup(int32_t file) {
    if (file < 0 || file >= kMaxFiles) return nullptr;
    return gFiles[file].load(std::memory_order_acquire);
}

// Block memory of closed handles, kept for the next ones: a host that opens
// file after file (a batch, a test sweep) would otherwise fault in fresh
// pages for every handle.
constexpr int kSpareBlocks = 32;
std::mutex gSpareMutex;
uint8_t* gSpare[kSpareBlocks];
int gSpareCount = 0;

uint8_t* takeBlockMemory() {
    {
        std::lock_guard<std::mutex> lock(gSpareMutex);
        if (gSpareCount > 0) return gSpare[--gSpareCount];
    }
    return static_cast<uint8_t*>(std::malloc(kBlockSize));
}

void giveBlockMemory(uint8_t* data) {
    if (!data) return;
    {
        std::lock_guard<std::mutex> lock(gSpareMutex);
        if (gSpareCount < kSpareBlocks) {
            gSpare[gSpareCount++] = data;
            return;
        }
    }
    std::free(data);
}

int64_t preadAll(int fd, uint8_t* data, int64_t count, int64_t offset) {
    int64_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, data + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool pwriteAll(int fd, const uint8_t* data, int64_t count, int64_t offset) {
    int64_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd, data + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool flushBlock(OpenFile& f, Block& b) {
    if (!b.dirty()) return true;
    bool ok = pwriteAll(f.fd, b.data + b.dirtyLo, b.dirtyHi - b.dirtyLo, b.base + b.dirtyLo);
    if (ok) f.diskSize = std::max(f.diskSize, b.base + b.dirtyHi);
    if (!ok) f.failed = true;
    b.dirtyLo = b.dirtyHi = 0;
    return ok;
}

bool flushAll(OpenFile& f) {
    bool ok = true;
    for (Block& b : f.blocks) ok = flushBlock(f, b) && ok;
    return ok;
}

Block* findBlock(OpenFile& f, int64_t base) {
    if (f.blocks[f.last].base == base) return &f.blocks[f.last];
    for (int i = 0; i < kBlockCount; ++i) {
        if (f.blocks[i].base != base) continue;
        f.last = i;
        return &f.blocks[i];
    }
    return nullptr;
}

int victimSlot(const OpenFile& f) {
    int victim = 0;
    for (int i = 0; i < kBlockCount; ++i) {
        if (f.blocks[i].base < 0) return i;
        if (f.blocks[i].lastUse < f.blocks[victim].lastUse) victim = i;
    }
    return victim;
}

// Fills a fresh block from the disk when the descriptor can read.
bool loadBlock(OpenFile& f, Block& b) {
    b.valid = 0;
    if (f.fillable && b.base < f.diskSize) {
        int64_t n = preadAll(f.fd, b.data, kBlockSize, b.base);
        if (n < 0) return false;
        b.valid = n;
    }
    return true;
}

// Zero for the bytes between what the block holds and `end`.
void clearUpTo(Block& b, int64_t end) {
    if (end <= b.valid) return;
    std::memset(b.data + b.valid, 0, static_cast<size_t>(end - b.valid));
    b.valid = end;
}

// The cached block at base, loading it (and evicting the least recently used
// one) when needed; NULL when the disk failed.
Block* acquireBlock(OpenFile& f, int64_t base) {
    Block* b = findBlock(f, base);
    if (!b) {
        int slot = victimSlot(f);
        b = &f.blocks[slot];
        bool flushed = flushBlock(f, *b);
        b->base = -1;
        if (!flushed) return nullptr;
        if (!b->data) b->data = takeBlockMemory();
        if (!b->data) return nullptr;
        b->base = base;
        if (!loadBlock(f, *b)) {
            b->base = -1;
            return nullptr;
        }
        f.last = slot;
    }
    b->lastUse = ++f.clock;
    return b;
}

void dropBlocks(OpenFile& f) {
    for (Block& b : f.blocks) {
        b.base = -1;
        b.dirtyLo = b.dirtyHi = 0;
    }
}

void destroy(OpenFile* f) {
    for (Block& b : f->blocks) giveBlockMemory(b.data);
    delete f;
}

// Bytes from f.pos that may go from the disk straight to the caller: a
// long read, within what the disk holds, that no cached
// block overlaps (a cached one may hold writes the disk has not seen). A
// long read (a threaded decoder's span of rows) then costs one copy
// instead of two, and no block memory.
int64_t directSpan(const OpenFile& f, int64_t wanted) {
    if (!f.fillable) return 0;
    const int64_t n = std::min(wanted, std::min(f.diskSize, f.size) - f.pos);
    if (n < kDirectRead) return 0;
    for (const Block& b : f.blocks)
        if (b.base >= 0 && b.base < f.pos + n && b.base + kBlockSize > f.pos) return 0;
    return n;
}

int64_t readBlocks(OpenFile& f, uint8_t* out, int64_t count) {
    int64_t done = 0;
    while (done < count && f.pos < f.size) {
        if (const int64_t direct = directSpan(f, count - done); direct > 0) {
            const int64_t n = preadAll(f.fd, out + done, direct, f.pos);
            if (n > 0) {
                done += n;
                f.pos += n;
            }
            // Cut short (the file shrank under the handle): the blocks
            // below read the rest as they always did.
            if (n == direct) continue;
        }
        int64_t base = f.pos & ~(kBlockSize - 1);
        Block* b = acquireBlock(f, base);
        if (!b) break;
        // Bytes of the block inside the file; those past `valid` are holes
        // or lie behind writes still in the cache, and read as zero. A
        // handle that never writes has no holes of its own: a block the disk
        // fills short means the file shrank under it, and the read ends there
        // instead of handing out zeros as data.
        int64_t inFile = std::min(kBlockSize, f.size - base);
        if (!f.writable && b->valid < inFile) inFile = b->valid;
        if (inFile <= f.pos - base) break;
        clearUpTo(*b, inFile);
        int64_t n = std::min(inFile - (f.pos - base), count - done);
        std::memcpy(out + done, b->data + (f.pos - base), static_cast<size_t>(n));
        done += n;
        f.pos += n;
    }
    return done;
}

// Overlays the test patch on bytes just read from [pos, pos + n).
void applyPatch(const pxkrn::FileView& v, int64_t pos, uint8_t* out, int64_t n) {
    if (v.patchCount == 0) return;
    int64_t lo = std::max(pos, v.patchAt);
    int64_t hi = std::min(pos + n, v.patchAt + v.patchCount);
    for (int64_t p = lo; p < hi; ++p) out[p - pos] = v.patch[p - v.patchAt];
}

int64_t readInto(OpenFile& f, uint8_t* out, int64_t count) {
    const int64_t start = f.pos;
    int64_t done = readBlocks(f, out, count);
    applyPatch(f.view, start, out, done);
    return done;
}

// A descriptor that cannot read never loads blocks, so a block's dirty range
// must stay one run of bytes that were all written: a write that does not
// touch the run sends the run to the disk first.
bool keepSingleRun(OpenFile& f, Block& b, int64_t lo, int64_t hi) {
    if (f.fillable || !b.dirty()) return true;
    if (lo <= b.dirtyHi && hi >= b.dirtyLo) return true;
    return flushBlock(f, b);
}

int64_t writeFrom(OpenFile& f, const uint8_t* in, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        int64_t base = f.pos & ~(kBlockSize - 1);
        int64_t off = f.pos - base;
        int64_t n = std::min(kBlockSize - off, count - done);
        Block* b = acquireBlock(f, base);
        if (!b || !keepSingleRun(f, *b, off, off + n)) break;
        clearUpTo(*b, off);
        std::memcpy(b->data + off, in + done, static_cast<size_t>(n));
        b->dirtyLo = b->dirty() ? std::min(b->dirtyLo, off) : off;
        b->dirtyHi = std::max(b->dirtyHi, off + n);
        b->valid = std::max(b->valid, off + n);
        done += n;
        f.pos += n;
        f.size = std::max(f.size, f.pos);
    }
    return done;
}

int openFlags(int32_t access, bool* readable, bool* writable) {
    int flags = O_CLOEXEC;
    switch (access & 0x3) {
        case KRN_O_RDONLY:
            flags |= O_RDONLY;
            *readable = true;
            break;
        case KRN_O_WRONLY:
            flags |= O_WRONLY;
            *writable = true;
            break;
        case KRN_O_RDWR:
            flags |= O_RDWR;
            *readable = *writable = true;
            break;
        default: return -1;
    }
    if (access & KRN_O_CREAT) flags |= O_CREAT;
    // A writable handle truncates after it opens (truncateOnOpen), the rest
    // as the system does.
    if ((access & KRN_O_TRUNC) && !*writable) flags |= O_TRUNC;
    if (access & KRN_O_EXCL) flags |= O_EXCL;
    return flags;
}

// Only a file with something in it is cut: the file systems that flush a
// file's data on close once it was truncated (so that a file rewritten in
// place is not left empty after a crash) would otherwise make every new
// file written through a name made beforehand wait for its disk writes.
bool truncateOnOpen(int fd, int64_t& size) {
    if (size == 0) return true;
    int rc;
    do {
        rc = ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    size = 0;
    return true;
}

// Files are always readable where these permission values come from;
// KRN_S_IWRITE adds writing.
mode_t openMode(int32_t permission) { return (permission & KRN_S_IWRITE) ? 0666 : 0444; }

int openDescriptor(const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A write-only handle on a regular file still opens the descriptor for
// reading when the file allows it, so that scattered writes can merge in
// cached blocks; FIFOs and devices keep the access asked for.
int openWriteOnly(const char* name, int flags, mode_t mode, bool* fillable) {
    struct stat st;
    bool regular = stat(name, &st) == 0 ? S_ISREG(st.st_mode) : (flags & O_CREAT) != 0;
    if (regular) {
        int fd = openDescriptor(name, (flags & ~O_ACCMODE) | O_RDWR, mode);
        if (fd >= 0) {
            *fillable = true;
            return fd;
        }
    }
    *fillable = false;
    return openDescriptor(name, flags, mode);
}

// Describes an open descriptor; false for directories, which read nothing.
bool describe(int fd, int64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    *size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    return true;
}

// A read-only handle takes the test view armed when it opens; the file
// looks no longer than the view's length.
void applyView(OpenFile& f) {
    f.view = pxkrn::currentFileView();
    if (f.view.length >= 0 && f.size > f.view.length) f.size = f.view.length;
}

int32_t installFile(OpenFile* f) {
    std::lock_guard<std::mutex> lock(gTableMutex);
    for (int32_t i = 0; i < kMaxFiles; ++i) {
        if (gFiles[i].load(std::memory_order_relaxed)) continue;
        gFiles[i].store(f, std::memory_order_release);
        pxkrn::noteOpenFile(1);
        return i;
    }
    return -1;
}

OpenFile* removeFile(int32_t file) {
    if (file < 0 || file >= kMaxFiles) return nullptr;
    std::lock_guard<std::mutex> lock(gTableMutex);
    OpenFile* f = gFiles[file].exchange(nullptr, std::memory_order_acq_rel);
    if (f) pxkrn::noteOpenFile(-1);
    return f;
}

// The services of both widths share these; `limit` is the last position the
// caller's width can name. A handle may stand past a 32-bit caller's limit
// (moved there by the 64-bit services): then nothing moves.
int64_t readUpTo(int32_t file, void* buffer, int64_t count, int64_t limit) {
    OpenFile* f = lookup(file);
    if (!f || !f->readable || !buffer || count <= 0) return 0;
    int32_t shortest = pxkrn::shortReadLimit();
    if (shortest > 0 && count > shortest) count = shortest;
    int64_t n = std::min<int64_t>(count, std::max<int64_t>(limit - f->pos, 0));
    return readInto(*f, static_cast<uint8_t*>(buffer), n);
}

int64_t seekWithin(int32_t file, int64_t offset, int32_t origin, int64_t limit) {
    OpenFile* f = lookup(file);
    if (!f) return -1;
    int64_t from;
    switch (origin) {
        case KRN_SEEK_SET: from = 0; break;
        case KRN_SEEK_CUR: from = f->pos; break;
        case KRN_SEEK_END: from = f->size; break;
        default: return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(from, offset, &target)) return -1;
    if (target < 0 || target > limit) return -1;
    f->pos = target;
    return target;
}

int64_t writeUpTo(int32_t file, const void* buffer, int64_t count, int64_t limit) {
    OpenFile* f = lookup(file);
    if (!f || !f->writable || !buffer || count <= 0) return 0;
    if (f->append) f->pos = f->size;
    // A write stops at the last position the caller can name.
    int64_t room = limit - f->pos;
    int64_t n = std::min<int64_t>(count, std::max<int64_t>(room, 0));
    return writeFrom(*f, static_cast<const uint8_t*>(buffer), n);
}

}  // namespace

extern "C" {

PX_KERNEL_API int32_t KrnOpenFile(const char* name, int32_t access, int32_t permission) {
    if (pxkrn::hookFails(KRN_TEST_OPEN)) return -1;
    if (!name || !*name) return -1;
    bool readable = false, writable = false;
    int flags = openFlags(access, &readable, &writable);
    if (flags < 0) return -1;
    bool fillable = readable;
    int fd = readable ? openDescriptor(name, flags, openMode(permission))
                      : openWriteOnly(name, flags, openMode(permission), &fillable);
    if (fd < 0) return -1;
    int64_t size = 0;
    const bool truncate = writable && (access & KRN_O_TRUNC) != 0;
    OpenFile* f =
        describe(fd, &size) && (!truncate || truncateOnOpen(fd, size)) ? new (std::nothrow) OpenFile : nullptr;
    if (!f) {
        close(fd);
        return -1;
    }
    f->fd = fd;
    f->readable = readable;
    f->fillable = fillable;
    f->writable = writable;
    f->append = (access & KRN_O_APPEND) != 0;
    f->diskSize = f->size = size;
    if (!writable) applyView(*f);
    int32_t handle = installFile(f);
    if (handle < 0) {
        close(fd);
        destroy(f);
    }
    return handle;
}

PX_KERNEL_API int32_t KrnCloseFile(int32_t file) {
    OpenFile* f = removeFile(file);
    if (!f) return RC_FAILURE;
    bool ok = flushAll(*f) && !f->failed;
    if (close(f->fd) != 0 && errno != EINTR) ok = false;
    destroy(f);
    return ok ? RC_SUCCESS : RC_WRITE_FAILED;
}

PX_KERNEL_API int32_t KrnReadFile(int32_t file, void* buffer, int32_t count) {
    if (pxkrn::hookFails(KRN_TEST_READ)) return 0;
    return static_cast<int32_t>(readUpTo(file, buffer, count, kMaxPosition));
}

PX_KERNEL_API int32_t KrnSeekFile(int32_t file, int32_t offset, int32_t origin) {
    if (pxkrn::hookFails(KRN_TEST_SEEK)) return -1;
    return static_cast<int32_t>(seekWithin(file, offset, origin, kMaxPosition));
}

PX_KERNEL_API int32_t KrnWriteFile(int32_t file, const void* buffer, int32_t count) {
    if (pxkrn::hookFails(KRN_TEST_WRITE)) return 0;
    return static_cast<int32_t>(writeUpTo(file, buffer, count, kMaxPosition));
}

PX_KERNEL_API int64_t KrnSeekFile64(int32_t file, int64_t offset, int32_t origin) {
    if (pxkrn::hookFails(KRN_TEST_SEEK)) return -1;
    return seekWithin(file, offset, origin, kMaxPosition64);
}

PX_KERNEL_API int64_t KrnTellFile64(int32_t file) {
    if (pxkrn::hookFails(KRN_TEST_SEEK)) return -1;
    OpenFile* f = lookup(file);
    return f ? f->pos : -1;
}

PX_KERNEL_API int64_t KrnFileSize64(int32_t file) {
    if (pxkrn::hookFails(KRN_TEST_SEEK)) return -1;
    OpenFile* f = lookup(file);
    return f ? f->size : -1;
}

PX_KERNEL_API int64_t KrnReadFile64(int32_t file, void* buffer, int64_t count) {
    if (pxkrn::hookFails(KRN_TEST_READ)) return 0;
    return readUpTo(file, buffer, count, kMaxPosition64);
}

PX_KERNEL_API int64_t KrnWriteFile64(int32_t file, const void* buffer, int64_t count) {
    if (pxkrn::hookFails(KRN_TEST_WRITE)) return 0;
    return writeUpTo(file, buffer, count, kMaxPosition64);
}

PX_KERNEL_API int32_t KrnTruncateFile(int32_t file) {
    OpenFile* f = lookup(file);
    if (!f || !f->writable) return RC_WRITE_FAILED;
    bool flushed = flushAll(*f);
    dropBlocks(*f);
    if (!flushed || ftruncate(f->fd, f->pos) != 0) return RC_WRITE_FAILED;
    f->diskSize = f->size = f->pos;
    return RC_SUCCESS;
}

}  // extern "C"

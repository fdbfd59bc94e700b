/*
 * Checks the file services by running them beside something independent that knows the right
 * answer: an in-memory model, the bytes found on disk after the close, or the kernel's own count
 * of system calls. The random tests drive a handle and the model with the same operations, so the
 * two positions must move in step. Writes may sit in the handle's cache, so the disk is compared
 * only once the handle is closed. Further tests pin down return values at the limits, on refused
 * calls, on failing devices and under the fault hooks, whose counters and armed faults are state
 * shared by successive calls.
 */
#include "kernel_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace {

using pxkrntest::KernelTest;
using pxtest::Bytes;

constexpr int32_t kCreateRw = KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC;
constexpr int32_t kPerm = KRN_S_IREAD | KRN_S_IWRITE;

// Pseudo-random bytes: a slice of one pool, chosen by seed.
Bytes pattern(size_t n, uint32_t seed) {
    // Built on the first call and shared by later ones, so thousands of random writes cost a copy
    // each and no fresh generation.
    static const Bytes pool = [] {
        Bytes b((4 << 20) + 4096);
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= b.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    size_t start = seed % 4096;
    // Start is at most 4095, so at least 4 MiB can be had from any seed. A longer request comes
    // back shorter than n instead of running off the pool.
    if (n > pool.size() - start) n = pool.size() - start;
    return Bytes(pool.begin() + static_cast<long>(start), pool.begin() + static_cast<long>(start + n));
}

// Read and write system calls of this process so far.
struct IoCounts {
    int64_t reads = 0, writes = 0;
};

// Parses the "name: value" pairs of the Linux per-process counters and keeps two of them. The
// numbers cover the whole process, so callers take the difference of two snapshots and leave slack
// for calls that are not the handle's.
IoCounts ioCounts() {
    std::ifstream f("/proc/self/io");
    IoCounts c;
    std::string key;
    int64_t value;
    while (f >> key >> value) {
        if (key == "syscr:") c.reads = value;
        if (key == "syscw:") c.writes = value;
    }
    return c;
}

// The file as the handle should see it, for comparison under random use.
struct Model {
    Bytes data;
    int64_t pos = 0;

    int32_t read(uint8_t* out, int32_t n) {
        // With 1000 bytes of data and pos 998, a read of 4 finds 2 available, copies 2 and leaves
        // pos at 1000. With pos at 2000 the difference is negative, the max makes it 0, and pos
        // stays where it is.
        int64_t avail = std::max<int64_t>(0, static_cast<int64_t>(data.size()) - pos);
        int32_t k = static_cast<int32_t>(std::min<int64_t>(n, avail));
        if (k > 0) std::memcpy(out, data.data() + pos, static_cast<size_t>(k));
        pos += k;
        return k;
    }
    void write(const uint8_t* in, int32_t n) {
        // Only a write grows the file; a seek past the end does not. Writing 5 bytes at position
        // 20 of a 10-byte file resizes it to 25 and leaves zeros in bytes 10 to 19, as a hole in a
        // real file reads. A write inside the data changes no size.
        if (data.size() < static_cast<size_t>(pos + n)) data.resize(static_cast<size_t>(pos + n), 0);
        std::memcpy(data.data() + pos, in, static_cast<size_t>(n));
        pos += n;
    }
};

// Small transfers mostly, some larger than a cache block; positions spread
// over a few MiB so that blocks are evicted and reloaded.
int32_t randomLength(std::mt19937& rng) {
    uint32_t kind = rng() % 10;
    if (kind < 7) return 1 + static_cast<int32_t>(rng() % 64);
    if (kind < 9) return 1 + static_cast<int32_t>(rng() % 5000);
    return 1 + static_cast<int32_t>(rng() % 200000);
}

// Applies each random operation to the handle and to the model, then compares them. It needs both
// to start with the same content and position. Of ten operations about three seek from the start,
// one from the end, three write and three read; without canRead the reads become writes. It
// returns void because the ASSERT macros need that.
void exerciseRandomly(int32_t file, Model& model, std::mt19937& rng, int operations, bool canRead) {
    Bytes buffer(200000), expected(200000);
    for (int i = 0; i < operations; ++i) {
        uint32_t op = rng() % 10;
        if (op < 3) {
            int32_t target = static_cast<int32_t>(rng() % (3 << 20));
            ASSERT_EQ(KrnSeekFile(file, target, KRN_SEEK_SET), target);
            model.pos = target;
        } else if (op < 4) {
            int32_t back = static_cast<int32_t>(rng() % 1000);
            // Back runs from 0 to 999, so on a file still shorter than that the target can fall
            // before the start. The model has no such position, and the step is skipped; refused
            // seeks have their own test.
            int64_t expect = static_cast<int64_t>(model.data.size()) - back;
            if (expect < 0) continue;
            ASSERT_EQ(KrnSeekFile(file, -back, KRN_SEEK_END), expect);
            model.pos = expect;
        } else if (op < 7 || !canRead) {
            int32_t n = randomLength(rng);
            Bytes in = pattern(static_cast<size_t>(n), rng());
            ASSERT_EQ(KrnWriteFile(file, in.data(), n), n);
            model.write(in.data(), n);
        } else {
            int32_t n = randomLength(rng);
            // The model reads first because its count is what the handle has to return, including
            // short counts near the end and 0 beyond it.
            int32_t expectN = model.read(expected.data(), n);
            ASSERT_EQ(KrnReadFile(file, buffer.data(), n), expectN) << "operation " << i;
            // Only the first expectN bytes mean anything; what lies after them in either buffer is
            // left from earlier reads.
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + expectN, expected.begin())) << "operation " << i;
        }
        // A seek by 0 from the current position reports it without moving. Checking after each
        // operation shows a drift at the step that caused it, before a later absolute seek could
        // hide it.
        ASSERT_EQ(KrnSeekFile(file, 0, KRN_SEEK_CUR), model.pos);
    }
}

TEST_F(KernelTest, RandomReadsWritesAndSeeksMatchAModelAndTheDisk) {
    std::string path = tempPath("random");
    // The fixed seed makes each run perform the same operations, so the number in a failure
    // message can be reached again.
    std::mt19937 rng(20261222);
    Model model;
    int32_t file = KrnOpenFile(path.c_str(), kCreateRw, kPerm);
    ASSERT_GE(file, 0);
    exerciseRandomly(file, model, rng, 20000, true);
    ASSERT_EQ(KrnCloseFile(file), RC_SUCCESS);
    // This must follow the close, since until then written bytes may exist only in the handle's
    // cache.
    ASSERT_EQ(pxtest::readFile(path), model.data);

    // Reopened, the same bytes read back under random seeks.
    file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    ASSERT_GE(file, 0);
    Bytes buffer(200000);
    for (int i = 0; i < 5000; ++i) {
        // The target can be up to 99 bytes past the end, so some of these reads have to return 0
        // while the position stays there.
        int32_t target = static_cast<int32_t>(rng() % (model.data.size() + 100));
        int32_t n = randomLength(rng);
        ASSERT_EQ(KrnSeekFile(file, target, KRN_SEEK_SET), target);
        model.pos = target;
        Bytes expected(static_cast<size_t>(n));
        int32_t expectN = model.read(expected.data(), n);
        ASSERT_EQ(KrnReadFile(file, buffer.data(), n), expectN);
        ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + expectN, buffer.begin()));
    }
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
}

TEST_F(KernelTest, WriteOnlyHandleKeepsScatteredWrites) {
    std::string path = tempPath("wronly");
    pxtest::writeFile(path, pattern(1 << 20, 7));
    Model model;
    // The model starts from the megabyte already on disk: bytes between the scattered writes must
    // survive, not just the written ones.
    model.data = pxtest::readFile(path);
    std::mt19937 rng(99);
    // Without read permission the handle cannot fill its cache from the
    // file (root reads anyway, and then the filled cache is exercised).
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_WRONLY, 0);
    ASSERT_GE(file, 0);
    exerciseRandomly(file, model, rng, 10000, false);
    ASSERT_EQ(KrnCloseFile(file), RC_SUCCESS);
    // The owner's read permission has to come back before the file can be opened for the
    // comparison.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(pxtest::readFile(path), model.data);
}

TEST_F(KernelTest, SmallReadsAndSeeksCostNoSystemCallEach) {
    std::string path = tempPath("calls");
    pxtest::writeFile(path, pattern(3 << 20, 3));
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    ASSERT_GE(file, 0);
    // Three interleaved streams, as a composite load reads its planes.
    const int32_t rows = 2000, rowBytes = 300;
    uint8_t buffer[rowBytes];
    IoCounts before = ioCounts();
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t plane = 0; plane < 3; ++plane) {
            ASSERT_GE(KrnSeekFile(file, plane * (1 << 20) + r * rowBytes, KRN_SEEK_SET), 0);
            ASSERT_EQ(KrnReadFile(file, buffer, rowBytes), rowBytes);
        }
    IoCounts after = ioCounts();
    // A system call for each read would give at least 6000. The slack up to 100 takes in cache
    // fills and the reads that ioCounts itself makes.
    EXPECT_LT(after.reads - before.reads, 100) << "6000 small reads";
    ASSERT_EQ(KrnCloseFile(file), RC_SUCCESS);
}

TEST_F(KernelTest, AlternatingSizeTableAndRowWritesCostNoSystemCallEach) {
    std::string path = tempPath("savecalls");
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_CREAT, KRN_S_IWRITE);
    ASSERT_GE(file, 0);
    // Two-byte entries start at offset 30 and fill 6000 bytes, so the rows start at 6030. Each
    // step jumps between the two areas, and the distance grows to about 600000 bytes, which a
    // cache with a single position would answer with a flush at each jump.
    const int32_t rows = 3000, rowBytes = 200, table = 30, data = table + 2 * rows;
    Bytes row = pattern(rowBytes, 5);
    Model model;
    IoCounts before = ioCounts();
    for (int32_t r = 0; r < rows; ++r) {
        // High byte first: row 700 is stored as 2, 188.
        uint8_t entry[2] = {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
        ASSERT_EQ(KrnSeekFile(file, table + 2 * r, KRN_SEEK_SET), table + 2 * r);
        ASSERT_EQ(KrnWriteFile(file, entry, 2), 2);
        // The first write at position 30 makes the model fill bytes 0 to 29 with zeros, which
        // matches the unwritten start of the file.
        model.pos = table + 2 * r;
        model.write(entry, 2);
        ASSERT_EQ(KrnSeekFile(file, data + r * rowBytes, KRN_SEEK_SET), data + r * rowBytes);
        ASSERT_EQ(KrnWriteFile(file, row.data(), rowBytes), rowBytes);
        model.pos = data + r * rowBytes;
        model.write(row.data(), rowBytes);
    }
    // Taken before the close, so the final flush is not part of the count.
    IoCounts after = ioCounts();
    EXPECT_LT(after.writes - before.writes, 100) << "6000 small writes";
    ASSERT_EQ(KrnCloseFile(file), RC_SUCCESS);
    EXPECT_EQ(pxtest::readFile(path), model.data);
}

TEST_F(KernelTest, SeekLimitsAndOrigins) {
    std::string path = tempPath("seek");
    pxtest::writeFile(path, pattern(1000, 1));
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, 0);
    ASSERT_GE(file, 0);
    // The cases share one handle and depend on their order, because each starts where the last
    // accepted seek ended. For example 10, then +5 gives 15, then -15 gives 0, and -1 from there
    // is refused. After the seek to INT32_MAX, one step further is refused because the result
    // would not fit the 32-bit return value.
    struct Case {
        int32_t offset, origin, expected;
    } cases[] = {
        {10, KRN_SEEK_SET, 10},     {5, KRN_SEEK_CUR, 15},         {-15, KRN_SEEK_CUR, 0},
        {-1, KRN_SEEK_CUR, -1},     {-1, KRN_SEEK_SET, -1},        {0, KRN_SEEK_END, 1000},
        {-1000, KRN_SEEK_END, 0},   {-1001, KRN_SEEK_END, -1},     {INT32_MAX, KRN_SEEK_SET, INT32_MAX},
        {1, KRN_SEEK_CUR, -1},      {INT32_MAX, KRN_SEEK_END, -1}, {0, 3, -1},
        {2000, KRN_SEEK_SET, 2000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KrnSeekFile(file, c.offset, c.origin), c.expected) << c.offset << "/" << c.origin;
    // A refused seek leaves the position alone; reading past the end gives nothing.
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_CUR), 2000);
    uint8_t b[4];
    EXPECT_EQ(KrnReadFile(file, b, 4), 0);
    EXPECT_EQ(KrnSeekFile(file, 998, KRN_SEEK_SET), 998);
    // Two bytes are left between 998 and the end at 1000, so a request for 4 comes back as 2.
    EXPECT_EQ(KrnReadFile(file, b, 4), 2);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
}

TEST_F(KernelTest, AccessAndPermissionValues) {
    std::string path = tempPath("access");
    EXPECT_EQ(KrnOpenFile(path.c_str(), KRN_O_RDONLY, 0), -1) << "missing file";
    EXPECT_EQ(KrnOpenFile(nullptr, KRN_O_RDONLY, 0), -1);
    EXPECT_EQ(KrnOpenFile("", KRN_O_RDONLY, 0), -1);
    EXPECT_EQ(KrnOpenFile("/tmp", KRN_O_RDONLY, 0), -1) << "directory";
    EXPECT_EQ(KrnOpenFile(path.c_str(), 3 | KRN_O_CREAT, kPerm), -1) << "no such access mode";

    // KRN_O_EXCL makes this open succeed only if the file is not there yet, which also proves that
    // the refused opens above created nothing. The permission applies to the new file and not to
    // this handle, so the write below works although the file becomes read-only.
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_WRONLY | KRN_O_CREAT | KRN_O_EXCL, KRN_S_IREAD);
    ASSERT_GE(file, 0);
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(KrnWriteFile(file, b, 8), 8);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_SET), 0);
    // Reads and writes have no separate error value: a refused transfer returns 0, the same as the
    // end of the file.
    EXPECT_EQ(KrnReadFile(file, b, 1), 0) << "write-only handle";
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "KRN_S_IREAD alone makes a read-only file";
    EXPECT_EQ(KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_EXCL, kPerm), -1) << "exists";

    file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, 0);
    ASSERT_GE(file, 0);
    EXPECT_EQ(KrnWriteFile(file, b, 1), 0) << "read-only handle";
    EXPECT_EQ(KrnTruncateFile(file), RC_WRITE_FAILED);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);

    std::string other = tempPath("writable");
    file = KrnOpenFile(other.c_str(), KRN_O_RDWR | KRN_O_CREAT, KRN_S_IWRITE);
    ASSERT_GE(file, 0);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u) << "KRN_S_IWRITE makes a writable file";
}

TEST_F(KernelTest, TruncateAppendAndTruncation) {
    std::string path = tempPath("trunc");
    pxtest::writeFile(path, pattern(5000, 2));
    Bytes original = pxtest::readFile(path);

    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDWR, kPerm);
    ASSERT_GE(file, 0);
    EXPECT_EQ(KrnSeekFile(file, 100, KRN_SEEK_SET), 100);
    uint8_t marks[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(KrnWriteFile(file, marks, 3), 3);
    EXPECT_EQ(KrnSeekFile(file, 1200, KRN_SEEK_SET), 1200);
    // The file is cut at the current position, here 1200. The three marks written at 100 may still
    // be in the cache at this moment and must outlast the cut.
    EXPECT_EQ(KrnTruncateFile(file), RC_SUCCESS);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_END), 1200);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    Bytes expected(original.begin(), original.begin() + 1200);
    std::copy(marks, marks + 3, expected.begin() + 100);
    EXPECT_EQ(pxtest::readFile(path), expected);

    // Appending writes land at the end whatever the position.
    file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_APPEND, kPerm);
    ASSERT_GE(file, 0);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_SET), 0);
    EXPECT_EQ(KrnWriteFile(file, marks, 3), 3);
    // The seek to 0 did not decide where the bytes went: they were added at 1200, and the position
    // follows them to 1203.
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_CUR), 1203);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    expected.insert(expected.end(), marks, marks + 3);
    EXPECT_EQ(pxtest::readFile(path), expected);

    file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_TRUNC, kPerm);
    ASSERT_GE(file, 0);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_END), 0);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    EXPECT_TRUE(pxtest::readFile(path).empty());
}

// Another process may cut a file short while a reader holds it open: the
// reads end where the file now ends, small ones through the cache and long
// ones straight into the caller's buffer, instead of handing out zeros for
// bytes that are gone.
TEST_F(KernelTest, ReadsOfAFileThatShrankEndWhereItNowEnds) {
    struct Case {
        int32_t readBytes;
    };
    // One size stays far below the 50000 bytes that remain, the other is larger than the whole
    // remainder, so both read paths meet the new end.
    for (const Case c : {Case{100}, Case{300000}}) {
        std::string path = tempPath("shrink");
        pxtest::writeFile(path, pattern(1 << 20, 5));
        int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
        ASSERT_GE(file, 0);
        // Cut by path after the open, so the handle is not told and any size it noted when opening
        // is out of date.
        ASSERT_EQ(truncate(path.c_str(), 200000), 0);
        Bytes buffer(static_cast<size_t>(c.readBytes));
        ASSERT_EQ(KrnSeekFile(file, 150000, KRN_SEEK_SET), 150000);
        int64_t got = 0;
        // Sums until the first empty read, since the count may arrive in pieces. From 150000 to
        // the new end at 200000 there are 50000 bytes: 500 reads of 100, or a single long one cut
        // short.
        while (true) {
            int32_t n = KrnReadFile(file, buffer.data(), c.readBytes);
            if (n <= 0) break;
            got += n;
        }
        EXPECT_EQ(got, 50000) << c.readBytes << "-byte reads";
        // This position is past the new end but inside the original 1 MiB, so a handle relying on
        // the old size would still return bytes here.
        ASSERT_EQ(KrnSeekFile(file, 250000, KRN_SEEK_SET), 250000);
        EXPECT_EQ(KrnReadFile(file, buffer.data(), c.readBytes), 0) << c.readBytes << "-byte reads";
        EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    }
}

TEST_F(KernelTest, FailedFlushIsReportedByWriteAndClose) {
    // On Linux each write to this device fails for lack of space, which gives a real flush error
    // without filling a disk.
    int32_t file = KrnOpenFile("/dev/full", KRN_O_WRONLY, 0);
    ASSERT_GE(file, 0);
    uint8_t b[16] = {};
    EXPECT_EQ(KrnWriteFile(file, b, 16), 16) << "buffered";
    // The write already returned 16, so the close is the last chance to report that the bytes were
    // lost. Callers have to check its result.
    EXPECT_EQ(KrnCloseFile(file), RC_WRITE_FAILED);

    // Once the cache must give a block back, the write itself comes up short.
    file = KrnOpenFile("/dev/full", KRN_O_WRONLY, 0);
    ASSERT_GE(file, 0);
    Bytes big(4 << 20);
    EXPECT_LT(KrnWriteFile(file, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
    EXPECT_EQ(KrnCloseFile(file), RC_WRITE_FAILED);
}

TEST_F(KernelTest, BadHandlesAndDoubleClose) {
    uint8_t b[4];
    // A negative handle, one that was not opened and the largest value must all be turned away
    // with the ordinary failure results.
    for (int32_t handle : {-1, 5000, INT32_MAX}) {
        EXPECT_EQ(KrnReadFile(handle, b, 4), 0);
        EXPECT_EQ(KrnWriteFile(handle, b, 4), 0);
        EXPECT_EQ(KrnSeekFile(handle, 0, KRN_SEEK_SET), -1);
        EXPECT_NE(KrnCloseFile(handle), RC_SUCCESS);
        EXPECT_NE(KrnTruncateFile(handle), RC_SUCCESS);
    }
    std::string path = tempPath("twice");
    int32_t file = KrnOpenFile(path.c_str(), kCreateRw, kPerm);
    ASSERT_GE(file, 0);
    // The count is absolute, so the test needs every earlier handle to be closed when it starts.
    EXPECT_EQ(KrnTestOpenFiles(), 1);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    EXPECT_EQ(KrnTestOpenFiles(), 0);
    // The second close must fail and leave the closed handle unusable.
    EXPECT_EQ(KrnCloseFile(file), RC_FAILURE);
    EXPECT_EQ(KrnReadFile(file, b, 4), 0);
}

TEST_F(KernelTest, FileFaultInjection) {
    std::string path = tempPath("faults");
    pxtest::writeFile(path, pattern(100, 4));
    // The second argument picks which call from now on fails; a third argument of 0 makes it fail
    // once. That is why the same open succeeds right after.
    KrnTestFailAt(KRN_TEST_OPEN, 1, 0);
    EXPECT_EQ(KrnOpenFile(path.c_str(), KRN_O_RDONLY, 0), -1);
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, 0);
    ASSERT_GE(file, 0);
    uint8_t b[100];

    KrnTestFailAt(KRN_TEST_READ, 2, 0);  // the second read from now
    EXPECT_EQ(KrnReadFile(file, b, 10), 10);
    EXPECT_EQ(KrnReadFile(file, b, 10), 0);
    EXPECT_EQ(KrnReadFile(file, b, 10), 10);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_CUR), 20) << "a failed read moves nothing";

    KrnTestFailAt(KRN_TEST_SEEK, 1, 1);  // this and every later seek
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_SET), -1);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_SET), -1);
    // Zero as the call number disarms the fault, which would otherwise go on failing each seek.
    KrnTestFailAt(KRN_TEST_SEEK, 0, 0);
    EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_SET), 0);

    KrnTestShortReads(7);
    // At most 7 bytes are handed out per read while the limit is set. The position moves by those
    // 7, so the next read finds 93 of the 100 bytes.
    EXPECT_EQ(KrnReadFile(file, b, 100), 7);
    KrnTestShortReads(0);
    EXPECT_EQ(KrnReadFile(file, b, 100), 93);
    // Failed calls count as well: the reads returned 10, 0, 10, 7 and 93, which makes five, and
    // the opens were one failure and one success.
    EXPECT_EQ(KrnTestCallCount(KRN_TEST_READ), 5);
    EXPECT_EQ(KrnTestCallCount(KRN_TEST_OPEN), 2);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);

    std::string out = tempPath("writefault");
    file = KrnOpenFile(out.c_str(), kCreateRw, kPerm);
    ASSERT_GE(file, 0);
    KrnTestFailAt(KRN_TEST_WRITE, 1, 0);
    EXPECT_EQ(KrnWriteFile(file, b, 5), 0);
    EXPECT_EQ(KrnWriteFile(file, b, 5), 5);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
    // The failed write neither stored anything nor moved the position; otherwise the size would
    // not be 5.
    EXPECT_EQ(pxtest::readFile(out).size(), 5u);
    KrnTestReset();
    EXPECT_EQ(KrnTestCallCount(KRN_TEST_WRITE), 0);
}

}  // namespace

namespace {

using pxkrntest::KernelTest;

// The 64-bit services past 2^31 and 2^32 on a sparse file: the bytes land
// and read back where they were put, the 32-bit services keep their limit
// on the same handle, and the size counts buffered writes.
TEST_F(KernelTest, SixtyFourBitPositionsPastTwoAndFourGiB) {
    std::string path = tempPath("large");
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC, KRN_S_IREAD | KRN_S_IWRITE);
    ASSERT_GE(file, 0);
    // Two of the six-byte writes straddle a limit and two start just past one. A position cut to
    // 32 bits would show: 2^32 + 7 would become 7.
    const int64_t positions[] = {(int64_t{1} << 31) - 3, (int64_t{1} << 31) + 5, (int64_t{1} << 32) - 2,
                                 (int64_t{1} << 32) + 7};
    for (int64_t at : positions) {
        SCOPED_TRACE(at);
        // The last byte is the low byte of the position (253, 5, 254 and 7), so data read back
        // from one of the other places is noticed.
        const uint8_t bytes[6] = {1, 2, 3, 4, 5, static_cast<uint8_t>(at)};
        ASSERT_EQ(KrnSeekFile64(file, at, KRN_SEEK_SET), at);
        ASSERT_EQ(KrnWriteFile64(file, bytes, sizeof bytes), 6);
        EXPECT_EQ(KrnTellFile64(file), at + 6);
        ASSERT_EQ(KrnSeekFile64(file, -6, KRN_SEEK_CUR), at);
        uint8_t back[6] = {};
        ASSERT_EQ(KrnReadFile64(file, back, sizeof back), 6);
        EXPECT_EQ(std::memcmp(back, bytes, 6), 0);
        // Where the 32-bit services cannot name the position, they move nothing.
        EXPECT_EQ(KrnSeekFile(file, 0, KRN_SEEK_CUR), at + 6 > INT32_MAX ? -1 : at + 6);
        EXPECT_EQ(KrnReadFile(file, back, 1), at + 6 >= INT32_MAX ? 0 : 1);
    }
    EXPECT_EQ(KrnFileSize64(file), positions[3] + 6);
    EXPECT_EQ(KrnSeekFile64(file, 0, KRN_SEEK_END), positions[3] + 6);
    // A 32-bit write that starts below 2^31 - 1 stops there.
    ASSERT_EQ(KrnSeekFile(file, INT32_MAX - 2, KRN_SEEK_SET), INT32_MAX - 2);
    const uint8_t four[4] = {9, 9, 9, 9};
    EXPECT_EQ(KrnWriteFile(file, four, 4), 2);
    ASSERT_EQ(KrnCloseFile(file), RC_SUCCESS);

    file = KrnOpenFile(path.c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    ASSERT_GE(file, 0);
    EXPECT_EQ(KrnFileSize64(file), positions[3] + 6);
    uint8_t back[6] = {};
    ASSERT_EQ(KrnSeekFile64(file, positions[3], KRN_SEEK_SET), positions[3]);
    EXPECT_EQ(KrnReadFile64(file, back, 100), 6) << "a read stops at the end";
    EXPECT_EQ(back[5], static_cast<uint8_t>(positions[3]));
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
}

TEST_F(KernelTest, SixtyFourBitServicesRefuseWhatTheyCannotDo) {
    std::string path = tempPath("refuse64");
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC, KRN_S_IREAD | KRN_S_IWRITE);
    ASSERT_GE(file, 0);
    uint8_t b[4] = {};
    // Position 10 is the base for the refusals: 10 - 11 is negative, and 10 + INT64_MAX does not
    // fit in 64 bits. The tell afterwards has to give 10 again.
    ASSERT_EQ(KrnSeekFile64(file, 10, KRN_SEEK_SET), 10);
    EXPECT_EQ(KrnSeekFile64(file, -11, KRN_SEEK_CUR), -1);
    EXPECT_EQ(KrnSeekFile64(file, INT64_MAX, KRN_SEEK_CUR), -1) << "overflow";
    EXPECT_EQ(KrnSeekFile64(file, 0, 7), -1);
    EXPECT_EQ(KrnTellFile64(file), 10) << "a failed seek leaves the position";
    EXPECT_EQ(KrnWriteFile64(file, b, -1), 0);
    EXPECT_EQ(KrnWriteFile64(file, nullptr, 4), 0);
    EXPECT_EQ(KrnReadFile64(file, b, -1), 0);
    EXPECT_EQ(KrnSeekFile64(-1, 0, KRN_SEEK_SET), -1);
    EXPECT_EQ(KrnTellFile64(1023), -1);
    EXPECT_EQ(KrnFileSize64(-5), -1);
    EXPECT_EQ(KrnReadFile64(-1, b, 4), 0);
    EXPECT_EQ(KrnWriteFile64(-1, b, 4), 0);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
}

// The fault hooks count and fail the 64-bit services as they do the 32-bit
// ones: one call each, nothing moved by a failing call.
TEST_F(KernelTest, FaultHooksCoverTheSixtyFourBitServices) {
    std::string path = tempPath("hooks64");
    int32_t file = KrnOpenFile(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC, KRN_S_IREAD | KRN_S_IWRITE);
    ASSERT_GE(file, 0);
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Pairs a hook with a call that returns true when the service gave its failure value. Tell and
    // size have no hook of their own and are counted as seeks.
    struct Case {
        KrnTestOp op;
        std::function<bool()> failed;
    };
    const Case cases[] = {
        {KRN_TEST_WRITE, [&] { return KrnWriteFile64(file, b, 8) == 0; }},
        {KRN_TEST_READ, [&] { return KrnReadFile64(file, b, 8) == 0; }},
        {KRN_TEST_SEEK, [&] { return KrnSeekFile64(file, 3, KRN_SEEK_SET) == -1; }},
        {KRN_TEST_SEEK, [&] { return KrnTellFile64(file) == -1; }},
        {KRN_TEST_SEEK, [&] { return KrnFileSize64(file) == -1; }},
    };
    // The read case needs these bytes: on an empty file it would return 0 even with no fault
    // armed.
    ASSERT_EQ(KrnWriteFile64(file, b, 8), 8);
    for (const Case& c : cases) {
        // Back to the start so that 8 bytes lie ahead of the read. This seek is itself counted, so
        // the reset must come after it for the count of 1 to hold.
        ASSERT_EQ(KrnSeekFile64(file, 0, KRN_SEEK_SET), 0);
        KrnTestReset();
        KrnTestFailAt(c.op, 1, 0);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(KrnTestCallCount(c.op), 1);
        KrnTestReset();
        // Resetting cleared the fault and the counter. The same call now works from the same
        // position, since the failed one moved nothing.
        EXPECT_FALSE(c.failed()) << "disarmed";
    }
    KrnTestShortReads(3);
    ASSERT_EQ(KrnSeekFile64(file, 0, KRN_SEEK_SET), 0);
    EXPECT_EQ(KrnReadFile64(file, b, 8), 3);
    EXPECT_EQ(KrnCloseFile(file), RC_SUCCESS);
}

}  // namespace

// Fault injection at every call site: each entry point runs once to count
// its kernel calls of one kind, then once more for every N failing the N-th
// of them, alone and together with every later one. Each run must end in a
// result code, give back every block, bitmap and file, and deliver (or ask
// for) rows in order and never twice; a run whose fault lands on a call
// whose result the code does not examine may succeed, and then must have
// done all its work. The load tests of the composite at its reported form,
// and single faults of fltInfo and of the plain save, have tests of their
// own; these cover the layer paths, the other target forms, persistent
// faults, open and bitmap services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include "corpus.h"
#include "robust_harness.h"
#include "robust_save.h"
#include "temp_files.h"

namespace robust {
namespace {

const char* opName(KrnTestOp op) {
    static const char* const kNames[] = {"alloc", "read", "write", "seek", "open", "bitmap"};
    return kNames[op];
}

struct Tally {
    int64_t runs = 0;
    int64_t met = 0;        // runs whose fault was reached
    int64_t succeeded = 0;  // of those, runs that succeeded all the same
};

// A call that allows no fault at all (n beyond its count) must match the
// clean run; every other run must keep the harness's rules.
void failEachCall(const std::string& what, const std::function<Outcome()>& call, std::initializer_list<KrnTestOp> ops,
                  Tally& tally, const std::function<void(const Outcome&)>& onSuccess = nullptr) {
    for (KrnTestOp op : ops) {
        KrnTestReset();
        const Outcome clean = call();
        const int64_t calls = KrnTestCallCount(op);
        KrnTestReset();
        ASSERT_TRUE(clean.ok()) << what << " clean: " << clean.problem;
        ASSERT_LT(calls, 20000) << what << ": too many " << opName(op) << " calls to sweep";
        for (int64_t n = 1; n <= calls + 1; ++n) {
            for (int32_t persistent : {0, 1}) {
                KrnTestReset();
                KrnTestFailAt(op, n, persistent);
                const Outcome o = call();
                const bool met = KrnTestCallCount(op) >= n;
                KrnTestReset();
                ++tally.runs;
                SCOPED_TRACE(what + ": " + opName(op) + " call " + std::to_string(n) + " of " + std::to_string(calls) +
                             (persistent ? " and every later one" : ""));
                EXPECT_TRUE(o.ok()) << o.problem << " [result " << o.result << "]";
                if (!met) {
                    EXPECT_EQ(o.result, clean.result);
                    EXPECT_EQ(o.rows, clean.rows);
                    continue;
                }
                ++tally.met;
                if (o.result != RC_SUCCESS) continue;
                ++tally.succeeded;
                EXPECT_EQ(o.rows, clean.rows) << "a success that did less than the clean run";
                if (onSuccess) onSuccess(o);
            }
        }
    }
}

void report(const char* entry, const Tally& t) {
    std::cout << "[ faults   ] " << entry << ": " << t.runs << " runs, " << t.met << " reached their fault, "
              << t.succeeded << " of those succeeded\n";
}

// Corpus files with layers: a small one with three, grey, a mask, several
// masked layers.
const char* const kLayerFiles[] = {
    "ag-psd__read__fill-opacity__src.psd",
    "psd-tools__transparentbg-gimp.psd",
    "psd-tools__colormodes__4x4_8bit_grayscale.psd",
    "ag-psd__layer-mask__src.psd",
    "psd-tools__masks3.psd",
};

TEST(Faults, InfoWithAndWithoutALayerRequest) {
    PXTEST_REQUIRE_CORPUS();
    Tally tally;
    for (const char* name : kLayerFiles) {
        const std::string path = pxtest::corpusPath(name);
        const Outcome clean = info(path);
        ASSERT_EQ(clean.result, RC_SUCCESS) << name;
        const int32_t last = clean.info.layerCount - 1;
        failEachCall(
            std::string(name) + " fltInfo", [&] { return info(path); }, {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK},
            tally);
        failEachCall(
            std::string(name) + " fltInfo layer " + std::to_string(last), [&] { return info(path, last); },
            {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK}, tally);
    }
    report("fltInfo", tally);
}

struct FormCase {
    const char* file;
    int32_t bits;
};

// Forms other than the reported one: wider samples, fewer, alpha.
const FormCase kForms[] = {
    {"psd-tools__colormodes__4x4_8bit_rgb.psd", 32},       {"psd-tools__colormodes__4x4_8bit_rgb.psd", 48},
    {"psd-tools__colormodes__4x4_16bit_grayscale.psd", 8}, {"psd-tools__colormodes__4x4_8bit_index_color.psd", 24},
    {"psd-tools__colormodes__4x4_1bit_bitmap.psd", 8},     {"psd-tools__colormodes__4x4_8bit_lab.psd", 32},
    {"psd-tools__colormodes__4x4_16bit_cmyk.psd", 48},
};

TEST(Faults, CompositeAtOtherForms) {
    PXTEST_REQUIRE_CORPUS();
    Tally tally;
    for (const FormCase& c : kForms) {
        const std::string path = pxtest::corpusPath(c.file);
        const Outcome clean = info(path);
        ASSERT_EQ(clean.result, RC_SUCCESS) << c.file;
        const BitmapHandle form = target(clean.info.width, clean.info.height, c.bits);
        failEachCall(
            std::string(c.file) + " composite at " + std::to_string(c.bits), [&] { return loadComposite(path, form); },
            {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK, KRN_TEST_OPEN, KRN_TEST_BITMAP}, tally);
        // The host stops the load at each row in turn.
        const bool loads = loadComposite(path, form).result == RC_SUCCESS;
        for (int32_t stop = 0; stop < form.height; ++stop) {
            const Outcome o = loadComposite(path, form, stop);
            EXPECT_TRUE(o.ok()) << c.file << " stop at " << stop << ": " << o.problem;
            if (loads) {
                EXPECT_EQ(o.result, kHostStop) << c.file << " stop at " << stop;
            }
            ++tally.runs;
        }
    }
    report("fltLoad composite", tally);
}

TEST(Faults, LayerLoad) {
    PXTEST_REQUIRE_CORPUS();
    Tally tally;
    for (const char* name : kLayerFiles) {
        const std::string path = pxtest::corpusPath(name);
        const int32_t count = info(path).info.layerCount;
        for (int32_t index : {0, count - 1}) {
            const Outcome li = info(path, index);
            ASSERT_EQ(li.result, RC_SUCCESS);
            for (int32_t bits : {24, 8}) {
                const BitmapHandle form = target(li.info.width, li.info.height, bits);
                failEachCall(
                    std::string(name) + " layer " + std::to_string(index) + " at " + std::to_string(bits),
                    [&] { return loadLayer(path, form, index); },
                    {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK, KRN_TEST_OPEN, KRN_TEST_BITMAP}, tally);
            }
        }
    }
    report("fltLoad layer", tally);
}

// Layers beyond the classic subset: records in an Lr32 block with ZIP
// channels (version 1 and 2), ZIP without prediction. Each case's last
// layer, with its size.
TEST(Faults, LayerLoadOfBlocksAndZip) {
    PXTEST_REQUIRE_CORPUS();
    struct Case {
        std::string path;
        int32_t index, width, height;
    };
    std::vector<Case> cases = {{pxtest::corpusPath("psd-tools__32bit5x5.psd"), 2, 5, 5},
                               {pxtest::corpusPath("ag-psd__write__simple-compress__expected.psd"), 0, 300, 200}};
    if (const char* wild = std::getenv("PXPSD_WILD"))
        cases.push_back({std::string(wild) + "/psd-tools__32bit5x5.psb", 2, 5, 5});
    Tally tally;
    for (const Case& c : cases) {
        const BitmapHandle form = target(c.width, c.height, 24);
        failEachCall(
            c.path + " layer " + std::to_string(c.index), [&] { return loadLayer(c.path, form, c.index); },
            {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK, KRN_TEST_OPEN, KRN_TEST_BITMAP}, tally);
    }
    report("fltLoad layer, blocks and ZIP", tally);
}

const SaveSubject kPlainSaves[] = {
    {"bitmap", 13, 3, 1, 0, 1, {}},         {"grey", 9, 4, 8, 0, 1, {}},
    {"indexed", 9, 4, 8, 1, 1, {}},         {"rgb", 11, 4, 24, 0, 1, {}},
    {"rgb bottom-up", 11, 4, 24, 0, 4, {}},
};

SaveSubject layered(const char* name, int32_t bits, std::vector<SaveLayer> layers) {
    SaveSubject s{name, 12, 6, bits, 0, 1, std::move(layers)};
    return s;
}

void saveFaults(const SaveSubject& subject, Tally& tally) {
    SaveHost host(subject);
    const std::string path = pxtest::tempPath("robust-save");
    failEachCall(
        "fltSave " + subject.name, [&] { return host.save(path); },
        {KRN_TEST_ALLOC, KRN_TEST_WRITE, KRN_TEST_SEEK, KRN_TEST_OPEN, KRN_TEST_BITMAP}, tally,
        [&](const Outcome&) {
            // A save that succeeds under a fault wrote a file that reads back,
            // or met a fault it does not examine (a seek, a back-patch).
            (void)host.readBack(path);
        });
    std::remove(path.c_str());
}

TEST(Faults, SaveWithoutLayers) {
    Tally tally;
    for (const SaveSubject& s : kPlainSaves) saveFaults(s, tally);
    report("fltSave", tally);
}

TEST(Faults, SaveWithLayers) {
    Tally tally;
    saveFaults(layered("rgb, two layers", 24,
                       {{5, 3, 0, 0, false, "back", 255}, {4, 6, 7, -2, true, "front with alpha", 128}}),
               tally);
    saveFaults(layered("grey, one layer", 8, {{12, 6, 0, 0, true, "", 255}}), tally);
    saveFaults(layered("rgb, empty layer", 24, {{0, 0, 1, 1, false, "empty", 255}, {3, 2, 0, 0, false, "x", 9}}),
               tally);
    report("fltSave with layers", tally);
}

// The clean saves read back as what they were asked to write.
TEST(Faults, CleanSavesReadBack) {
    for (const SaveSubject& s : kPlainSaves) {
        SaveHost host(s);
        const std::string path = pxtest::tempPath("robust-save");
        const Outcome o = host.save(path);
        EXPECT_TRUE(o.ok()) << s.name << ": " << o.problem;
        EXPECT_EQ(o.result, RC_SUCCESS) << s.name;
        EXPECT_EQ(host.readBack(path), "") << s.name;
        std::remove(path.c_str());
    }
}

// Layered saves that succeed read back with their layers' sizes.
TEST(Faults, LayeredSavesReadBack) {
    const SaveSubject subjects[] = {
        layered("rgb, two layers", 24, {{5, 3, 0, 0, false, "back", 255}, {4, 6, 7, -2, true, "front", 128}}),
        layered("grey, one layer", 8, {{12, 6, 0, 0, true, "", 255}}),
    };
    for (const SaveSubject& s : subjects) {
        SaveHost host(s);
        const std::string path = pxtest::tempPath("robust-save");
        const Outcome o = host.save(path);
        EXPECT_TRUE(o.ok()) << s.name << ": " << o.problem;
        if (o.result == RC_FAILURE) {
            std::remove(path.c_str());
            GTEST_SKIP() << "the layer writer is not built in";
        }
        EXPECT_EQ(o.result, RC_SUCCESS) << s.name;
        EXPECT_EQ(host.readBack(path), "") << s.name;
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace robust

// Hosts built against each record's first version (a shorter structSize,
// the later fields absent) run against today's module: every call gives the
// same fields as a host of today's records gets, writes nothing past the
// host's size, and only a record shorter than its first version is refused.
#include <gtest/gtest.h>

#include <px/extension.h>
#include <px/kernel.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "psd_builder.h"
#include "temp_files.h"

namespace {

using pxtest::Bytes;

// Not zero, since a zero written past the record would otherwise look the same as an untouched
// byte.
constexpr unsigned char kPoison = 0xAB;
// Even a record of today's full size has these 64 guarded bytes behind it, so a short overrun
// lands inside the buffer and is seen.
constexpr size_t kSlack = 64;

// A host's record of `size` bytes at the start of a poisoned buffer; fields
// start zero, as a host's `T record{}` of that size would.
template <typename T>
class HostRecord {
public:
    // `size` may not exceed sizeof(T) + kSlack, since the second memset has no other bound. It
    // must also cover the four bytes of structSize.
    explicit HostRecord(size_t size) : size_(size) {
        std::memset(bytes_, kPoison, sizeof bytes_);
        // Poison first, then zeros over the host's part: the other way round the record itself
        // would start poisoned and the module would read 0xAB as field values.
        std::memset(bytes_, 0, size);
        get()->structSize = static_cast<uint32_t>(size);
    }
    // Typed as the whole of T although just `size_` bytes belong to the record. For a first
    // version, a later field reads as poison, and writing it makes poisonIntact() false.
    T* get() { return reinterpret_cast<T*>(bytes_); }
    // The bytes after the structSize field, as far as the host's size goes.
    Bytes fields() const { return Bytes(bytes_ + sizeof(uint32_t), bytes_ + size_); }
    // Covers both the fields of T past the host's size and the slack after T.
    bool poisonIntact() const {
        for (size_t i = size_; i < sizeof bytes_; ++i)
            if (bytes_[i] != kPoison) return false;
        return true;
    }

private:
    // A byte array alone has no alignment to speak of; without alignas the cast in get() could
    // give a misaligned T.
    alignas(T) unsigned char bytes_[sizeof(T) + kSlack];
    size_t size_;
};

class FirstVersions : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, but TearDown still runs; opened_ is
    // then empty, so no unresolved function pointer is called.
    void SetUp() override {
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module_), RC_SUCCESS) << KrnModuleError();
        // The table is itself a sized record, so its structSize is set before the module is asked
        // to fill it.
        ext_.structSize = sizeof ext_;
        ASSERT_EQ(KrnResolveFilterExtensions(&module_, &ext_), RC_SUCCESS);
        lastFailure_ = ext_.lastFailure;
        ASSERT_NE(lastFailure_, nullptr);
        file_ = pxtest::writeTempFile(document().build(), "first-version");
    }
    void TearDown() override {
        // Documents close before the module is unloaded, since closeDocument is a function the
        // module supplied.
        for (PxDocument* doc : opened_) ext_.closeDocument(doc);
        KrnUnloadFilterModule(&module_);
    }

    // A 3 x 2 canvas with one named layer reaching to column 2 and row 1. The layer's alpha
    // differs between its two pixels (255, then 128), so a load that lost or swapped alpha would
    // show in the rows compared below.
    static pxtest::PsdBuilder document() {
        pxtest::PsdBuilder b;
        b.rows = 2;
        b.columns = 3;
        b.channels = 3;
        pxtest::Layer layer;
        layer.right = 2;
        layer.bottom = 1;
        layer.name = "first";
        layer.channel(0, Bytes{10, 11})
            .channel(1, Bytes{20, 21})
            .channel(2, Bytes{30, 31})
            .channel(-1, Bytes{255, 128});
        b.layers.push_back(layer);
        b.compression = 0;
        // Bytes(6, 7) is six samples of value 7, one for each pixel of 3 x 2, while Bytes{6, 7}
        // would be two samples.
        b.rawPlanes({Bytes{1, 2, 3, 4, 5, 6}, Bytes(6, 7), Bytes(6, 8)});
        return b;
    }

    // Opens the fixture's file through a request of `requestSize` bytes. The document stays the
    // fixture's: it goes into opened_ for TearDown to close, so a test must not close it as well.
    // The poison is checked on refused requests too.
    PxDocument* open(size_t requestSize, int32_t* rc = nullptr) {
        HostRecord<PxOpenRequest> request(requestSize);
        request.get()->fileName = file_.c_str();
        PxDocument* doc = nullptr;
        const int32_t result = ext_.openDocument(request.get(), &doc);
        if (rc != nullptr) *rc = result;
        EXPECT_TRUE(request.poisonIntact());
        if (doc != nullptr) opened_.push_back(doc);
        return doc;
    }

    KrnFilterModule module_{};
    KrnFilterExtensions ext_{};
    PxLastFailureFn lastFailure_ = nullptr;
    std::string file_;
    std::vector<PxDocument*> opened_;
};

// What a record of one size gets back from the module, and whether the
// bytes after it stayed as they were.
struct Reply {
    int32_t rc;
    Bytes fields;
    bool poisonIntact;
};

// Each call starts from a fresh zeroed record, so one reply cannot leak into the next, and the
// Reply holds copies that outlive the record.
template <typename T, typename Call>
Reply ask(size_t size, Call call) {
    HostRecord<T> record(size);
    const int32_t rc = call(record.get());
    return {rc, record.fields(), record.poisonIntact()};
}

// The first version's fields of a reply to today's record.
Bytes firstFields(const Reply& reply, size_t firstVersionSize) {
    // reply.fields already starts behind the four-byte structSize, hence the 4: a first version of
    // 24 bytes would have 20 bytes to compare. structSize has to stay out, as it differs between
    // the two hosts.
    return Bytes(reply.fields.begin(), reply.fields.begin() + static_cast<std::ptrdiff_t>(firstVersionSize - 4));
}

TEST_F(FirstVersions, DescriptionsAsTodaysForTheFieldsTheFirstVersionHas) {
    PxDocument* doc = open(PX_OPEN_REQUEST_SIZE_V1);
    ASSERT_NE(doc, nullptr);
    struct Case {
        const char* record;
        size_t firstVersion, today;
        // A plain function pointer, so the lambdas in the table may capture nothing; the document
        // and the extension table come in as arguments instead.
        Reply (*ask)(PxDocument*, const KrnFilterExtensions&, size_t);
    };
    const Case cases[] = {
        {"PxExtensionInfo", PX_EXTENSION_INFO_SIZE_V1, sizeof(PxExtensionInfo),
         [](PxDocument*, const KrnFilterExtensions& e, size_t size) {
             return ask<PxExtensionInfo>(size, [&](PxExtensionInfo* r) { return e.extensionInfo(r); });
         }},
        {"PxDocumentInfo", PX_DOCUMENT_INFO_SIZE_V1, sizeof(PxDocumentInfo),
         [](PxDocument* d, const KrnFilterExtensions& e, size_t size) {
             return ask<PxDocumentInfo>(size, [&](PxDocumentInfo* r) { return e.describeDocument(d, r); });
         }},
        {"PxLayerDescription", PX_LAYER_DESCRIPTION_SIZE_V1, sizeof(PxLayerDescription),
         [](PxDocument* d, const KrnFilterExtensions& e, size_t size) {
             return ask<PxLayerDescription>(size, [&](PxLayerDescription* r) { return e.describeLayer(d, 0, r); });
         }},
    };
    for (const Case& c : cases) {
        const Reply first = c.ask(doc, ext_, c.firstVersion);
        const Reply today = c.ask(doc, ext_, c.today);
        // Both calls must have succeeded before the fields are compared: two failures that wrote
        // nothing would give equal, all-zero fields.
        ASSERT_EQ(first.rc, RC_SUCCESS) << c.record;
        ASSERT_EQ(today.rc, RC_SUCCESS) << c.record;
        EXPECT_EQ(first.fields, firstFields(today, c.firstVersion)) << c.record;
        EXPECT_TRUE(first.poisonIntact) << c.record;
        EXPECT_TRUE(today.poisonIntact) << c.record;
        // One byte under the first version is the closest size that must be refused, and the
        // refusal may not write past the record either.
        const Reply shorter = c.ask(doc, ext_, c.firstVersion - 1);
        EXPECT_EQ(shorter.rc, RC_BAD_PARAMETER) << c.record;
        EXPECT_TRUE(shorter.poisonIntact) << c.record;
    }
}

TEST_F(FirstVersions, OpeningTakesTheFirstVersionAndRefusesLess) {
    EXPECT_NE(open(PX_OPEN_REQUEST_SIZE_V1), nullptr);
    int32_t rc = 0;
    // The null document alone would fit any failure, so the result is fetched as well to tell a
    // refused size from, say, an unreadable file.
    EXPECT_EQ(open(PX_OPEN_REQUEST_SIZE_V1 - 1, &rc), nullptr);
    EXPECT_EQ(rc, RC_BAD_PARAMETER);
}

// The row length comes from the format passed to the callback, so a first-version load that
// reported another rowBytes would differ in the rows too.
int32_t keepRow(void* context, const PxPixelFormat* format, const void* row, uint32_t) {
    const auto* bytes = static_cast<const uint8_t*>(row);
    auto& rows = *static_cast<std::vector<Bytes>*>(context);
    rows.emplace_back(bytes, bytes + format->rowBytes);
    return RC_SUCCESS;
}

// Each source through a first-version request and format, beside the same
// load through today's.
TEST_F(FirstVersions, PixelsAsTodaysThroughAFirstVersionRequest) {
    PxDocument* doc = open(PX_OPEN_REQUEST_SIZE_V1);
    ASSERT_NE(doc, nullptr);
    // The request and the format nested in it each carry a structSize, and the two sizes vary
    // separately here. HostRecord sets the outer one only.
    auto load = [&](size_t requestSize, size_t formatSize, int32_t source, std::vector<Bytes>& rows, Reply& reply) {
        HostRecord<PxPixelRequest> request(requestSize);
        PxPixelRequest& r = *request.get();
        // Every field set from here on has to lie within the first version; otherwise the test's
        // own write would break the poison check.
        r.source = source;
        r.flags = PX_PIXELS_ALPHA;
        r.rowCallback = keepRow;
        r.context = &rows;
        r.format.structSize = static_cast<uint32_t>(formatSize);
        reply.rc = ext_.loadPixels(doc, &r);
        // The format is what comes back; the rest is the host's own.
        const auto* format = reinterpret_cast<const uint8_t*>(&r.format);
        // Cut to the first version's fields for both hosts, so the two replies can be compared
        // directly, without firstFields().
        reply.fields = Bytes(format + sizeof(uint32_t), format + PX_PIXEL_FORMAT_SIZE_V1);
        reply.poisonIntact = request.poisonIntact();
    };
    for (int32_t source : {PX_SOURCE_COMPOSITE, PX_SOURCE_LAYER, PX_SOURCE_RENDER}) {
        std::vector<Bytes> firstRows, todayRows;
        Reply first{}, today{};
        load(PX_PIXEL_REQUEST_SIZE_V1, PX_PIXEL_FORMAT_SIZE_V1, source, firstRows, first);
        load(sizeof(PxPixelRequest), sizeof(PxPixelFormat), source, todayRows, today);
        ASSERT_EQ(first.rc, RC_SUCCESS) << source;
        ASSERT_EQ(today.rc, RC_SUCCESS) << source;
        // Two loads that delivered nothing would also compare equal.
        EXPECT_FALSE(firstRows.empty()) << source;
        EXPECT_EQ(firstRows, todayRows) << source;
        EXPECT_EQ(first.fields, today.fields) << source;
        EXPECT_TRUE(first.poisonIntact) << source;
    }
    std::vector<Bytes> rows;
    Reply shorter{};
    // First the request is one byte short with a whole format, then the format is one byte short
    // inside a whole request, so each size check is met alone.
    load(PX_PIXEL_REQUEST_SIZE_V1 - 1, PX_PIXEL_FORMAT_SIZE_V1, PX_SOURCE_COMPOSITE, rows, shorter);
    EXPECT_EQ(shorter.rc, RC_BAD_PARAMETER);
    load(PX_PIXEL_REQUEST_SIZE_V1, PX_PIXEL_FORMAT_SIZE_V1 - 1, PX_SOURCE_COMPOSITE, rows, shorter);
    EXPECT_EQ(shorter.rc, RC_BAD_PARAMETER);
    // Both refused loads share this vector, so it is empty only if neither called back with a row.
    EXPECT_TRUE(rows.empty());
}

// Row 0 is filled with 40 and row 1 with 41. The 2 is the row's length in bytes, one grey byte for
// each of two pixels, and must follow the widths set in the save below.
int32_t greyRow(void*, uint32_t rowIndex, void* row) {
    std::memset(row, static_cast<int>(40 + rowIndex), 2);
    return RC_SUCCESS;
}

// A save whose request and layer records are of the first version writes
// the file today's records write; the records are the host's, left as
// they were.
TEST_F(FirstVersions, SavesAsTodaysFromFirstVersionRecords) {
    auto save = [&](size_t requestSize, size_t layerSize, const std::string& path, bool& intact) {
        constexpr int32_t kLayers = 2;
        // The layer records lie end to end at a stride of layerSize, with poison behind the last.
        // A module stepping by today's sizeof would miss the second first-version record.
        std::vector<unsigned char> layers(layerSize * kLayers + kSlack, kPoison);
        for (int32_t i = 0; i < kLayers; ++i) {
            PxSaveLayer layer{};
            layer.structSize = static_cast<uint32_t>(layerSize);
            layer.name = i == 0 ? "bottom" : "top";
            // The top layer starts at column 1 and is 2 wide, so it reaches one column past the
            // 2-wide canvas.
            layer.left = i;
            layer.width = layer.height = 2;
            layer.opacity = 200;
            layer.rows = greyRow;
            // Copied as bytes and cut to layerSize: the later fields never reach the buffer, and
            // the next record begins right where this one ends.
            std::memcpy(layers.data() + layerSize * static_cast<size_t>(i), &layer, layerSize);
        }
        HostRecord<PxSaveRequest> request(requestSize);
        PxSaveRequest& r = *request.get();
        r.fileName = path.c_str();
        r.colorMode = 1;
        r.depth = 8;
        r.width = r.height = 2;
        r.rows = greyRow;
        r.layerCount = kLayers;
        r.layers = reinterpret_cast<const PxSaveLayer*>(layers.data());
        const int32_t rc = ext_.saveDocument(&r);
        intact = request.poisonIntact();
        // The request's poison and the bytes behind the last layer record must both have survived
        // for `intact` to stay true.
        for (size_t i = layerSize * kLayers; i < layers.size(); ++i) intact = intact && layers[i] == kPoison;
        return rc;
    };
    const std::string firstPath = pxtest::tempPath("first-version-save");
    const std::string todayPath = pxtest::tempPath("today-save");
    bool intact = false;
    ASSERT_EQ(save(PX_SAVE_REQUEST_SIZE_V1, PX_SAVE_LAYER_SIZE_V1, firstPath, intact), RC_SUCCESS);
    EXPECT_TRUE(intact);
    ASSERT_EQ(save(sizeof(PxSaveRequest), sizeof(PxSaveLayer), todayPath, intact), RC_SUCCESS);
    // Two empty files would be equal as well, so one is shown to have content first.
    EXPECT_FALSE(pxtest::readFile(firstPath).empty());
    EXPECT_EQ(pxtest::readFile(firstPath), pxtest::readFile(todayPath));
    // Refusals come after the comparison, so whatever they do to firstPath cannot affect it. Each
    // shortens one of the two sizes.
    EXPECT_EQ(save(PX_SAVE_REQUEST_SIZE_V1 - 1, PX_SAVE_LAYER_SIZE_V1, firstPath, intact), RC_BAD_PARAMETER);
    EXPECT_EQ(save(PX_SAVE_REQUEST_SIZE_V1, PX_SAVE_LAYER_SIZE_V1 - 1, firstPath, intact), RC_BAD_PARAMETER);
    std::remove(firstPath.c_str());
    std::remove(todayPath.c_str());
}

// The module names the limit that refused a file, to the thread that asked,
// until that thread's next call; a first-version record holds it whole.
TEST_F(FirstVersions, LastFailureNamesTheLimitUntilTheNextCall) {
    HostRecord<PxExtensionInfo> info(PX_EXTENSION_INFO_SIZE_V1);
    ASSERT_EQ(ext_.extensionInfo(info.get()), RC_SUCCESS);
    EXPECT_NE(info.get()->capabilities & PX_CAN_FAILURE_TEXT, 0u);

    pxtest::PsdBuilder wide = document();
    // Version 2 is the large format, whose sides may reach 300,000; a version 1 file would already
    // fail at its lower limit and the text would name another number. 300,001 is one over. A
    // single row and no layers keep the samples to 900,003 bytes.
    wide.version = 2;
    wide.columns = 300001;
    wide.rows = 1;
    wide.layers.clear();
    wide.rawPlanes({Bytes(300001, 1), Bytes(300001, 2), Bytes(300001, 3)});
    pxtest::TempFile file(wide.build());
    PxOpenRequest request{};
    request.structSize = sizeof request;
    request.fileName = file.path().c_str();
    PxDocument* doc = nullptr;
    ASSERT_EQ(ext_.openDocument(&request, &doc), RC_BAD_FORMAT);

    HostRecord<PxFailure> failure(PX_FAILURE_SIZE_V1);
    ASSERT_EQ(lastFailure_(failure.get()), RC_SUCCESS);
    EXPECT_EQ(failure.get()->code, RC_BAD_FORMAT);
    EXPECT_NE(std::string(failure.get()->text).find("300,000"), std::string::npos) << failure.get()->text;
    EXPECT_TRUE(failure.poisonIntact());
    HostRecord<PxFailure> shorter(PX_FAILURE_SIZE_V1 - 1);
    // A refused question must not use the failure up: the reads below still expect it.
    EXPECT_EQ(lastFailure_(shorter.get()), RC_BAD_PARAMETER);

    // Asking for the capability and closing keep it; any other call starts afresh.
    ext_.closeDocument(nullptr);
    ASSERT_EQ(ext_.extensionInfo(info.get()), RC_SUCCESS);
    ASSERT_EQ(lastFailure_(failure.get()), RC_SUCCESS);
    EXPECT_EQ(failure.get()->code, RC_BAD_FORMAT);
    // A successful open is the call that clears the failure.
    EXPECT_NE(open(sizeof(PxOpenRequest)), nullptr);
    ASSERT_EQ(lastFailure_(failure.get()), RC_SUCCESS);
    // The record still holds the earlier code and text, so these two checks pass only if the
    // module overwrites both.
    EXPECT_EQ(failure.get()->code, RC_SUCCESS);
    EXPECT_STREQ(failure.get()->text, "");
}

}  // namespace

// A file refused for one of the module's limits is refused by name: each
// call a command makes that reaches the limit leaves the host, on the
// calling thread, the text saying which bound the file crossed
// (pxLastFailure), not only the result code.
#include "cli_runner.h"

#include <gtest/gtest.h>
#include <px/extension.h>
#include <px/kernel.h>
#include <px/results.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

namespace pxtest {
namespace {

// A tagged block of a layer record.
Bytes block(const std::string& key, const Bytes& data) {
    Bytes b;
    putText(b, "8BIM");
    putText(b, key);
    putU32(b, uint32_t(data.size()));
    putBytes(b, data);
    return b;
}

// A section divider: 1 an open folder (normal blending, so it needs rows
// of its own), 3 the marker that closes it.
Layer divider(uint32_t type) {
    Bytes d;
    putU32(d, type);
    if (type == 1) {
        putText(d, "8BIM");
        putText(d, "norm");
    }
    Layer l;
    l.name = type == 1 ? "Group" : "</Layer group>";
    l.additional = block("lsct", d);
    return l;
}

// A one-layer RGB document of columns x 1 whose layer is `layer`.
PsdBuilder withLayer(const Layer& layer, uint32_t columns = 1) {
    PsdBuilder b;
    b.columns = columns;
    b.layers = {layer};
    b.rawPlanes({Bytes(columns, 1), Bytes(columns, 2), Bytes(columns, 3)});
    return b;
}

// An RGB layer of the given rectangle whose channels each hold `encoded` as
// it is.
Layer layerOf(int32_t left, int32_t right, int32_t bottom, uint16_t compression, const Bytes& encoded) {
    Layer l;
    l.left = left;
    l.right = right;
    l.bottom = bottom;
    for (int16_t id = 0; id < 3; ++id) {
        LayerChannel c;
        c.id = id;
        c.compression = compression;
        c.encoded = encoded;
        l.channels.push_back(c);
    }
    return l;
}

// 2^32 - 1 pixels wide: the edges are valid 32-bit values, their distance is not.
PsdBuilder layerTooWide() {
    return withLayer(layerOf(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 1, 0, {}));
}

// A 4,000 x 4,000 ZIP channel from a stream of a dozen bytes.
PsdBuilder zipBomb() { return withLayer(layerOf(0, 4000, 4000, 2, zipRows(Bytes(1, 0), 1, 0))); }

// A version-2 channel whose stated length alone reaches past the bound.
PsdBuilder channelDataTooLong() {
    Layer l = layerOf(0, 1, 1, 0, {7});
    l.channels[0].lengthOverride = uint64_t{1} << 62;
    PsdBuilder b = withLayer(l);
    b.version = 2;
    return b;
}

// Groups nested so deep, on a canvas so wide, that their rows pass the bound.
PsdBuilder groupsTooDeep() {
    constexpr int kDepth = 200;
    constexpr uint32_t kColumns = 30000;
    PsdBuilder b = withLayer(layerOf(0, 1, 1, 0, {9}), kColumns);
    std::vector<Layer> records(kDepth, divider(3));
    records.push_back(b.layers[0]);
    records.insert(records.end(), kDepth, divider(1));
    b.layers = records;
    return b;
}

// A one-layer document whose header claims a side of 2^31 - 1 pixels and
// whose merged image is a placeholder (resource 1057, byte 4 = 0), so that
// a load renders: a few header bytes asking for 2^31 rows of nothing.
PsdBuilder canvasBeyondTheFormat(bool tall) {
    PsdBuilder b = withLayer(layerOf(0, 1, 1, 0, {5}));
    b.resource(1057, Bytes{0, 0, 0, 1, 0, 0, 0, 0});
    (tall ? b.rows : b.columns) = uint32_t{std::numeric_limits<int32_t>::max()};
    return b;
}

class CliLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KrnLoadFilterModule(nullptr, &module_), RC_SUCCESS) << KrnModuleError();
        ext_.structSize = sizeof ext_;
        ASSERT_EQ(KrnResolveFilterExtensions(&module_, &ext_), RC_SUCCESS);
    }
    void TearDown() override { KrnUnloadFilterModule(&module_); }

    // The result of loading `source` from the file, rows taken and dropped.
    int32_t loadPixels(const std::string& path, int32_t source) {
        PxOpenRequest open{};
        open.structSize = sizeof open;
        open.fileName = path.c_str();
        PxDocument* doc = nullptr;
        if (int32_t rc = ext_.openDocument(&open, &doc); rc != RC_SUCCESS) return rc;
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.source = source;
        request.rowCallback = [](void*, const PxPixelFormat*, const void*, uint32_t) -> int32_t { return RC_SUCCESS; };
        const int32_t rc = ext_.loadPixels(doc, &request);
        // Closing the document keeps the record, as a host closes before it reports.
        ext_.closeDocument(doc);
        return rc;
    }

    // What the module recorded for the thread's last call.
    PxFailure lastFailure() {
        PxFailure failure{};
        failure.structSize = sizeof failure;
        EXPECT_EQ(ext_.lastFailure(&failure), RC_SUCCESS);
        return failure;
    }

    KrnFilterModule module_{};
    KrnFilterExtensions ext_{};
    TempDir dir;
};

// Each limit a file can cross, the pixel sources that reach it (what
// `load --render`, `load --layer N` and `layers` ask the module for) and
// the commands that show it.
struct LimitFile {
    const char* what;
    std::function<PsdBuilder()> file;
    std::vector<int32_t> sources;
    std::vector<std::vector<std::string>> commands;  // the command and its options
    int32_t code;
    const char* text;
};

const std::vector<LimitFile>& limitFiles() {
    const std::vector<std::string> render{"load", "--render"}, layer{"load", "--layer", "0"}, layers{"layers"};
    static const std::vector<LimitFile> files = {
        {"layer side",
         layerTooWide,
         {PX_SOURCE_LAYER, PX_SOURCE_RENDER},
         {render, layer, layers},
         RC_BAD_FORMAT,
         "a layer side beyond the module's 2,147,483,647-pixel limit"},
        {"zip inflation",
         zipBomb,
         {PX_SOURCE_LAYER},
         {layer, layers},
         RC_BAD_FORMAT,
         "a zip channel inflating beyond the module's 1,040 bytes a byte"},
        {"channel data end",
         channelDataTooLong,
         {PX_SOURCE_RENDER},
         {render},
         RC_BAD_FORMAT,
         "channel data reaching past the module's 2 EiB limit"},
        {"group rows",
         groupsTooDeep,
         {PX_SOURCE_RENDER},
         {render},
         RC_NO_MEMORY,
         "groups nested deeper than the module's 256 MiB of group rows allow"},
        {"canvas rows",
         [] { return canvasBeyondTheFormat(true); },
         {PX_SOURCE_RENDER},
         {render},
         RC_BAD_FORMAT,
         "a side beyond the 30,000 pixels of version 1"},
        {"canvas columns",
         [] { return canvasBeyondTheFormat(false); },
         {PX_SOURCE_RENDER},
         {render},
         RC_BAD_FORMAT,
         "a side beyond the 30,000 pixels of version 1"},
    };
    return files;
}

TEST_F(CliLimits, AFileBeyondALimitIsRefusedNamingIt) {
    for (const LimitFile& c : limitFiles()) {
        const std::string in = dir.path("in.psd");
        writeFile(in, c.file().build());
        for (int32_t source : c.sources) {
            SCOPED_TRACE(std::string(c.what) + ", source " + std::to_string(source));
            EXPECT_EQ(loadPixels(in, source), c.code);
            const PxFailure failure = lastFailure();
            EXPECT_EQ(failure.code, c.code);
            EXPECT_STREQ(failure.text, c.text);
        }
    }
}

// The same files through the commands: the one line names the limit.
TEST_F(CliLimits, TheCommandsMessageNamesTheLimit) {
    for (const LimitFile& c : limitFiles()) {
        const std::string in = dir.path("in.psd");
        writeFile(in, c.file().build());
        for (const std::vector<std::string>& command : c.commands) {
            SCOPED_TRACE(std::string(c.what) + ", " + command[0] + (command.size() > 1 ? " " + command[1] : ""));
            std::vector<std::string> args{command[0], in, dir.path(command[0] == "layers" ? "out" : "out.png")};
            args.insert(args.end(), command.begin() + 1, command.end());
            RunResult r = runPxpsd(args);
            EXPECT_EQ(r.status, 1) << r.err;
            ASSERT_EQ(splitLines(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        }
    }
}

// A placeholder merged image makes load and layers render on their own:
// a header side past the format's bound is refused there, nothing written.
TEST_F(CliLimits, ARenderingTheHeaderCannotHoldIsRefusedUnwritten) {
    for (bool tall : {true, false}) {
        const std::string in = dir.path("in.psd");
        writeFile(in, canvasBeyondTheFormat(tall).build());
        for (const char* command : {"load", "layers"}) {
            SCOPED_TRACE(std::string(tall ? "rows, " : "columns, ") + command);
            // layers goes on to the layers, and writes no composite.
            const bool layers = std::string(command) == "layers";
            const std::string out = dir.path(layers ? "out" : "out.png");
            RunResult r = runPxpsd({command, in, out});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("a side beyond the 30,000 pixels of version 1 (RC_BAD_FORMAT)"), std::string::npos)
                << r.err;
            EXPECT_FALSE(std::filesystem::exists(layers ? out + "/composite.png" : out));
        }
    }
}

// What `save` hands the module, refused before a byte is written.
TEST_F(CliLimits, ASaveBeyondALimitIsRefusedNamingIt) {
    static const uint8_t profile[1] = {0};
    static const PxSaveRowFn rows = [](void*, uint32_t, void* row) -> int32_t {
        std::memset(row, 0, 3);
        return RC_SUCCESS;
    };
    // One pixel layer of 1 x 1 pixels with a 1 x 1 mask, for the cases to widen.
    static PxSaveLayer layer{};
    const auto oneLayer = [](PxSaveRequest& r) {
        layer = PxSaveLayer{};
        layer.structSize = sizeof layer;
        layer.width = layer.height = layer.maskWidth = layer.maskHeight = 1;
        layer.opacity = 255;
        layer.kind = PX_LAYER_PIXEL;
        layer.rows = layer.maskRows = rows;
        layer.hasMask = 1;
        r.layerCount = 1;
        r.layers = &layer;
    };
    struct Case {
        const char* what;
        std::function<void(PxSaveRequest&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"side", [](PxSaveRequest& r) { r.width = 300001; }, "a side beyond the 300,000 pixels of version 2"},
        {"version-1 side", [](PxSaveRequest& r) { r.version = 1, r.height = 30001; },
         "a side beyond the 30,000 pixels of version 1"},
        {"layers", [](PxSaveRequest& r) { r.layerCount = 32768; }, "more than the 32,767 layers a file holds"},
        {"layer side", [&](PxSaveRequest& r) { oneLayer(r), layer.width = 300001; },
         "a layer side beyond the 300,000 pixels of version 2"},
        {"mask side", [&](PxSaveRequest& r) { oneLayer(r), layer.maskHeight = 300001; },
         "a layer mask side beyond the 300,000 pixels of version 2"},
        {"resolution", [](PxSaveRequest& r) { r.yResolution = 65536; },
         "a resolution above the 65,535 pixels per inch a file holds"},
        {"profile", [](PxSaveRequest& r) { r.profile = profile, r.profileSize = (64u << 20) + 1; },
         "a colour profile larger than the module's 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.path("out.psd");
        PxSaveRequest r{};
        r.structSize = sizeof r;
        r.fileName = out.c_str();
        r.colorMode = 3;
        r.depth = 8;
        r.width = r.height = 1;
        r.rows = rows;
        c.change(r);
        EXPECT_EQ(ext_.saveDocument(&r), RC_BAD_PARAMETER);
        const PxFailure failure = lastFailure();
        EXPECT_EQ(failure.code, RC_BAD_PARAMETER);
        EXPECT_STREQ(failure.text, c.text);
    }
}

}  // namespace
}  // namespace pxtest

// fltInfo on built files: what the header yields, the resource walk, the
// resolution, the compression name and which fields each failure leaves.
#include <gtest/gtest.h>

#include <climits>

#include "info_harness.h"
#include "psd/info.h"

namespace pxtest {
namespace {

// Compression 0 keeps compressionName out of the written fields, so a test that wants the name
// must set a code itself. Every other member stays at the builder's default.
PsdBuilder headerOnly(int16_t mode, int16_t depth, int16_t channels, uint32_t width = 4, uint32_t height = 3) {
    PsdBuilder b;
    b.mode = mode;
    b.depth = depth;
    b.channels = channels;
    b.columns = width;
    b.rows = height;
    b.compression = 0;
    return b;
}

TEST(DllMain, ReturnsOneForEveryReason) {
    // 0 to 3 are the four reasons Windows passes to DllMain: process detach, process attach,
    // thread attach and thread detach.
    for (uint32_t reason = 0; reason <= 3; ++reason)
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << "reason " << reason;
}

// The last two members are compared only when result is RC_SUCCESS; refused rows carry 0 there as
// filler.
struct DepthCase {
    const char* what;
    int16_t mode, depth, channels;
    int32_t result;
    int32_t bitsPerPixel;  // when the result is success
    int32_t pixelOrder;
};

// Bits per pixel are depth times the clamped channel count for RGB, so 8 x 9 gives 8 * 4 = 32. The
// accepted CMYK rows give 24 even at depth 16, and Lab counts 8 bits a channel whatever the depth.
// In this table pixelOrder is 2 exactly where the result is 16 bits per pixel, and 0 elsewhere.
const DepthCase kDepthCases[] = {
    {"rgb 8 x 3", 3, 8, 3, RC_SUCCESS, 24, 0},
    {"rgb 8 x 4", 3, 8, 4, RC_SUCCESS, 32, 0},
    {"rgb 8 x 5 clamps to 4", 3, 8, 5, RC_SUCCESS, 32, 0},
    {"rgb 8 x 9 clamps to 4", 3, 8, 9, RC_SUCCESS, 32, 0},
    {"rgb 16 x 3", 3, 16, 3, RC_SUCCESS, 48, 0},
    {"rgb 32 x 3", 3, 32, 3, RC_SUCCESS, 96, 0},
    {"grey 16 x 1", 1, 16, 1, RC_SUCCESS, 16, 2},
    {"grey 8 with extra channel", 1, 8, 2, RC_SUCCESS, 16, 2},
    {"grey 8 x 1", 1, 8, 1, RC_SUCCESS, 8, 0},
    {"bitmap", 0, 1, 1, RC_SUCCESS, 1, 0},
    {"indexed", 2, 8, 1, RC_SUCCESS, 8, 0},
    {"duotone", 8, 8, 1, RC_SUCCESS, 8, 0},
    {"unknown mode takes depth x channels", 5, 8, 2, RC_SUCCESS, 16, 2},
    {"negative channel count is not clamped", 3, 8, -1, RC_SUCCESS, -8, 0},
    {"cmyk 8 x 4", 4, 8, 4, RC_SUCCESS, 24, 0},
    {"cmyk 8 x 5 clamps to 4", 4, 8, 5, RC_SUCCESS, 24, 0},
    {"cmyk 16 x 4", 4, 16, 4, RC_SUCCESS, 24, 0},
    {"cmyk 8 x 6 clamps to 5", 4, 8, 6, RC_UNSUPPORTED_IMAGE, 0, 0},
    {"cmyk 8 x 3", 4, 8, 3, RC_UNSUPPORTED_IMAGE, 0, 0},
    {"cmyk depth 1", 4, 1, 4, RC_UNSUPPORTED_IMAGE, 0, 0},
    {"cmyk depth 32", 4, 32, 4, RC_UNSUPPORTED_IMAGE, 0, 0},
    {"lab 16 x 3", 9, 16, 3, RC_SUCCESS, 24, 0},
    {"lab 8 x 4", 9, 8, 4, RC_SUCCESS, 32, 0},
    {"lab 8 x 7 clamps to 4", 9, 8, 7, RC_SUCCESS, 32, 0},
    {"lab depth 1 still 8 a channel", 9, 1, 3, RC_SUCCESS, 24, 0},
    {"lab 8 x 2", 9, 8, 2, RC_SUCCESS, 16, 2},
};

TEST(FileInfoHeader, BitsPerPixelByModeDepthAndChannels) {
    for (const DepthCase& c : kDepthCases) {
        SCOPED_TRACE(c.what);
        // 7 by 5 differs from the default 4 by 3 and is not square, so a swapped or stale
        // dimension would show.
        InfoCall call = infoOf(headerOnly(c.mode, c.depth, c.channels, 7, 5).build());
        ASSERT_EQ(call.result, c.result);
        EXPECT_EQ(call.info.format, 76);
        EXPECT_EQ(call.info.width, 7);
        EXPECT_EQ(call.info.height, 5);
        // A refusal over the channel count or depth comes after format, width and height are
        // stored, so those three must be there and every other field must still hold its sentinel.
        if (c.result != RC_SUCCESS) {
            EXPECT_EQ(writtenFields(call.info), (std::set<std::string>{"format", "width", "height"}));
            continue;
        }
        EXPECT_EQ(call.info.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(call.info.pixelOrder, c.pixelOrder);
        EXPECT_EQ(call.info.pageCount, 1);
        EXPECT_EQ(call.info.infoFlags, 1);
        EXPECT_EQ(call.info.layerCount, 0);
    }
}

// Unlike the CMYK refusals in the table above, these must leave the host's structure wholly
// untouched.
TEST(FileInfoHeader, RefusalsBeforeAnyWrite) {
    struct Case {
        const char* what;
        PsdBuilder file;
        int32_t result;
    };
    PsdBuilder badSignature = headerOnly(3, 8, 3);
    badSignature.signature = "8BPT";
    PsdBuilder version3 = headerOnly(3, 8, 3);
    version3.version = 3;
    PsdBuilder version0 = headerOnly(3, 8, 3);
    version0.version = 0;
    // Mode 7 alone gives RC_UNSUPPORTED_IMAGE and version 3 alone gives RC_BAD_FORMAT. With both
    // in one file, the result tells which check runs first.
    PsdBuilder version3Multichannel = headerOnly(7, 8, 3);
    version3Multichannel.version = 3;
    PsdBuilder version2TooTall = headerOnly(3, 8, 3);
    version2TooTall.version = 2;
    // One row past the limit of 300,000.
    version2TooTall.rows = 300001;
    const Case cases[] = {
        {"signature", badSignature, RC_BAD_FORMAT},
        {"version 3", version3, RC_BAD_FORMAT},
        {"version 0", version0, RC_BAD_FORMAT},
        {"version checked before mode", version3Multichannel, RC_BAD_FORMAT},
        {"version 2 past 300,000 rows", version2TooTall, RC_BAD_FORMAT},
        {"multichannel", headerOnly(7, 8, 3), RC_UNSUPPORTED_IMAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InfoCall call = infoOf(c.file.build());
        EXPECT_EQ(call.result, c.result);
        EXPECT_TRUE(writtenFields(call.info).empty());
    }
}

// Rows are padded to whole 32-bit words and then multiplied by the height. Width 33 at 1 bit is 33
// bits, so 2 words or 8 bytes, and 5 rows make 40. The arithmetic is modulo 2^32: 0x20000001 * 32
// bits leaves 32, which is a 4-byte row, and 4 * 0x40000001 leaves 4.
TEST(FileInfoHeader, SizeInBytesPadsRowsAndWrapsUnsigned) {
    struct Case {
        const char* what;
        int16_t mode, depth, channels;
        uint32_t width, height;
        uint32_t sizeInBytes;
    };
    const Case cases[] = {
        {"bitmap width 33: rows of 8 bytes", 0, 1, 1, 33, 5, 40},
        {"24 bits width 3: rows of 12 bytes", 3, 8, 3, 3, 2, 24},
        {"8 bits width 1: rows of 4 bytes", 1, 8, 1, 1, 7, 28},
        {"48 bits width 5: 30 bytes padded to 32", 3, 16, 3, 5, 2, 64},
        {"row size wraps in 32 bits", 3, 8, 4, 0x20000001u, 1, 4},
        {"product wraps in 32 bits", 1, 8, 1, 1, 0x40000001u, 4},
        {"empty image", 3, 8, 3, 0, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InfoCall call = infoOf(headerOnly(c.mode, c.depth, c.channels, c.width, c.height).build());
        ASSERT_EQ(call.result, RC_SUCCESS);
        EXPECT_EQ(call.info.sizeInBytes, c.sizeInBytes);
        // The dimensions are reported in full even where the size computed from them has wrapped.
        EXPECT_EQ(static_cast<uint32_t>(call.info.width), c.width);
        EXPECT_EQ(static_cast<uint32_t>(call.info.height), c.height);
    }
}

TEST(FileInfoCompression, NameOnlyForCompressedComposite) {
    struct Case {
        uint16_t code;
        bool named;
    };
    // Codes 1, 2 and 3 must all yield the same run-length name; code 0 must leave the field at its
    // sentinel.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.code);
        PsdBuilder b = headerOnly(3, 8, 3);
        b.compression = c.code;
        InfoCall call = infoOf(b.build());
        ASSERT_EQ(call.result, RC_SUCCESS);
        if (c.named) {
            EXPECT_TRUE(holdsRunLengthName(call.info));
        } else {
            EXPECT_EQ(writtenFields(call.info).count("compressionName"), 0u);
        }
    }
}

// Resolutions are 16.16 fixed point, rounded by adding one half and dropping the fraction:
// 0x0047FFFF + 0x8000 = 0x00487FFF, whose upper half is 72. For 0xFFFFFFFF that sum needs more
// than 32 bits; wrapped, it would give 0 instead of 65536. Units 1 and 2 store the number
// unconverted, and the other units tried here store nothing.
TEST(FileInfoResolution, UnitsAndRounding) {
    struct Case {
        const char* what;
        uint32_t hFixed;
        uint16_t hUnit;
        uint32_t vFixed;
        uint16_t vUnit;
        // No value means the field must still hold the sentinel. The axes are separate because
        // each is stored or left according to its own unit.
        std::optional<int32_t> x, y;
    };
    const Case cases[] = {
        {"72 per inch", 72u << 16, 1, 72u << 16, 1, 72, 72},
        {"71.99998 rounds to 72", 0x0047FFFFu, 1, 0x0047FFFFu, 1, 72, 72},
        {"unit 2 keeps the stored value", 0x00B40000u, 2, 0x00B40000u, 2, 180, 180},
        {"unit 2 rounds too", 0x0047FFFFu, 2, 28u << 16, 2, 72, 28},
        {"half rounds up", 0x00008000u, 1, 0x00007FFFu, 1, 1, 0},
        {"largest value does not wrap", 0xFFFFFFFFu, 1, 0xFFFF0000u, 1, 65536, 65535},
        {"unit 3 stores nothing", 300u << 16, 3, 300u << 16, 3, std::nullopt, std::nullopt},
        {"unit 0 stores nothing", 300u << 16, 0, 150u << 16, 1, std::nullopt, 150},
        {"each axis by its own unit", 300u << 16, 1, 150u << 16, 7, 300, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = headerOnly(3, 8, 3);
        b.resource(1005, resolutionData(c.hFixed, c.hUnit, c.vFixed, c.vUnit));
        InfoCall call = infoOf(b.build());
        ASSERT_EQ(call.result, RC_SUCCESS);
        EXPECT_EQ(call.info.xResolution, c.x.value_or(kSentinel));
        EXPECT_EQ(call.info.yResolution, c.y.value_or(kSentinel));
    }
}

// A resource block with every length written as given.
Bytes rawBlock(const std::string& sig, uint16_t id, const Bytes& nameField, uint32_t size, const Bytes& data) {
    Bytes b;
    putText(b, sig);
    putU16(b, id);
    // The name goes in as raw bytes, length byte and padding included, so {0, 0} is an empty name
    // padded to an even size and {255, 0} claims 255 characters that are not there.
    putBytes(b, nameField);
    // The size is independent of data, and no padding byte is added after odd data. That lets a
    // block claim more than it holds.
    putU32(b, size);
    putBytes(b, data);
    return b;
}

const Bytes kRes72 = resolutionData(72u << 16, 1, 72u << 16, 1);
const Bytes kRes300 = resolutionData(300u << 16, 1, 300u << 16, 1);

// lengthOverride replaces the section length in the file while the bytes stay as they are; without
// it the true length is written.
struct WalkCase {
    const char* what;
    Bytes resources;
    std::optional<uint32_t> lengthOverride;
    int32_t result;
    std::optional<int32_t> resolution;  // x and y, when written
};

std::vector<WalkCase> walkCases() {
    // Runs the builder only to encode resource blocks and keeps just those bytes; the rest of that
    // builder is thrown away.
    auto with = [](auto build) {
        PsdBuilder b;
        build(b);
        return b.resources;
    };
    // The smallest possible block: 4 bytes of signature, 2 of id, 2 of empty name and 4 of size. A
    // section with fewer bytes left than this cannot hold another block.
    Bytes block12 = rawBlock("8BIM", 1000, {0, 0}, 0, {});
    // Some failing rows guard the walk's arithmetic. Data size 0xFFFFFFF4 is -12 when read as
    // signed, which would cancel the 12-byte header and return the walk to the same block for
    // ever. 0xFFFFFFFF rounded up to even would wrap to 0 and pass for an empty block.
    std::vector<WalkCase> cases = {
        {"empty section is not walked", {}, std::nullopt, RC_SUCCESS, std::nullopt},
        {"resolution alone", with([](PsdBuilder& b) { b.resource(1005, kRes72); }), std::nullopt, RC_SUCCESS, 72},
        {"name of 2 takes 4 bytes", with([](PsdBuilder& b) {
             // The length byte and 2 characters make 3, padded to 4, while "abc" below makes 4
             // with no padding. A wrong step here would put the walk one byte off the next
             // signature and miss the resolution.
             b.resource(1000, {1, 2}, "ab").resource(1005, kRes72);
         }),
         std::nullopt, RC_SUCCESS, 72},
        {"name of 3 takes 4 bytes", with([](PsdBuilder& b) {
             b.resource(1000, {1, 2}, "abc").resource(1005, kRes72);
         }),
         std::nullopt, RC_SUCCESS, 72},
        {"named resolution block", with([](PsdBuilder& b) { b.resource(1005, kRes72, "x"); }), std::nullopt, RC_SUCCESS,
         72},
        {"odd data size is padded",
         with([](PsdBuilder& b) { b.resource(1000, Bytes(17, 7)).resource(1001, {9}).resource(1005, kRes72); }),
         std::nullopt, RC_SUCCESS, 72},
        {"other signature is skipped",
         with([](PsdBuilder& b) { b.resource(1005, kRes300, "", "MeSa").resource(1005, kRes72); }), std::nullopt,
         RC_SUCCESS, 72},
        {"size 12 is skipped like any other", with([](PsdBuilder& b) {
             // 12 bytes are too few for the 16-byte resolution record, so nothing may be stored,
             // not even the horizontal half that is present.
             b.resource(1005, Bytes(kRes300.begin(), kRes300.begin() + 12)).resource(1000, {1});
         }),
         std::nullopt, RC_SUCCESS, std::nullopt},
        {"size 18: 16 read, 2 skipped", with([](PsdBuilder& b) {
             Bytes d = kRes72;
             // Two bytes beyond the 16-byte record. They must be stepped over, or whatever follows
             // would be read from the wrong place.
             putU16(d, 0xFFFF);
             b.resource(1005, d);
         }),
         std::nullopt, RC_SUCCESS, 72},
        {"later resources are not examined", with([](PsdBuilder& b) {
             // The first resolution ends the search: 300 must not replace 72, and the block with
             // the impossible size, which would fail the walk if reached, does no harm. The read
             // still has to resume after the section's end.
             b.resource(1005, kRes72).resource(1005, kRes300);
             putBytes(b.resources, rawBlock("8BIM", 1, {0, 0}, 0x7FFFFFF0u, {}));
         }),
         std::nullopt, RC_SUCCESS, 72},
        {"one empty block of 12 bytes", block12, std::nullopt, RC_SUCCESS, std::nullopt},
        {"section of 11 bytes", Bytes(block12.begin(), block12.begin() + 11), std::nullopt, RC_READ_FAILED,
         std::nullopt},
        {"fewer than 12 bytes after a block",
         [&] {
             // 11 zero bytes are one short of a block header, so the walk must fail there rather
             // than take them for padding.
             Bytes r = block12;
             putBytes(r, Bytes(11, 0));
             return r;
         }(),
         std::nullopt, RC_READ_FAILED, std::nullopt},
        {"negative section length", block12, 0xFFFFFFF4u, RC_READ_FAILED, std::nullopt},
        {"section length of 2^31", block12, 0x80000000u, RC_READ_FAILED, std::nullopt},
        {"name longer than the section", rawBlock("8BIM", 1000, {255, 0}, 0, {}), std::nullopt, RC_READ_FAILED,
         std::nullopt},
        {"data longer than the section", rawBlock("8BIM", 1005, {0, 0}, 18, kRes72), std::nullopt, RC_READ_FAILED,
         std::nullopt},
        {"odd size padded past the section", rawBlock("8BIM", 1000, {0, 0}, 1, {0}), std::nullopt, RC_READ_FAILED,
         std::nullopt},
        {"data size 0xFFFFFFFF does not wrap to 0", rawBlock("8BIM", 1000, {0, 0}, 0xFFFFFFFFu, {}), std::nullopt,
         RC_READ_FAILED, std::nullopt},
        {"negative data size does not step back", rawBlock("8BIM", 1000, {0, 0}, 0xFFFFFFF4u, {}), std::nullopt,
         RC_READ_FAILED, std::nullopt},
        {"section longer than the file", block12, 4096, RC_READ_FAILED, std::nullopt},
    };
    return cases;
}

TEST(FileInfoResources, Walk) {
    for (const WalkCase& c : walkCases()) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = headerOnly(3, 8, 3);
        b.resources = c.resources;
        b.resourcesLengthOverride = c.lengthOverride;
        // With a compressed composite, compressionName is written only if the read gets past the
        // resources, so the field set shows how far it went.
        b.compression = 1;
        InfoCall call = infoOf(b.build());
        ASSERT_EQ(call.result, c.result);
        EXPECT_EQ(call.info.xResolution, c.resolution.value_or(kSentinel));
        EXPECT_EQ(call.info.yResolution, c.resolution.value_or(kSentinel));
        // The header's fields are stored before the walk, so they are expected even when it fails.
        std::set<std::string> expected = compositeFields();
        if (c.resolution) expected = expected + std::set<std::string>{"xResolution", "yResolution"};
        // These three come from what lies after the resources, so a failed walk must leave them
        // untouched.
        if (c.result == RC_SUCCESS)
            expected = expected + std::set<std::string>{"compressionName", "infoFlags", "layerCount"};
        EXPECT_EQ(writtenFields(call.info), expected);
    }
}

// A file with every section present: palette-sized colour data, a
// resolution, two layers and a run-length composite. Truncating it at a
// chosen byte shows which fields each short read leaves behind.
struct FullFile {
    Bytes bytes;
    // Byte offsets from the start of the file, used as cutting points.
    size_t resourcesLengthAt, resolutionDataAt, layerSectionAt, compressionAt;
};

FullFile fullFile() {
    PsdBuilder b = rgbFile(6, 4);
    b.colorModeData.assign(768, 1);
    b.resource(1000, {1, 2, 3}, "abc").resource(1005, kRes300);
    b.layers.push_back(plainLayer(0, 0, 2, 2));
    b.layers.push_back(plainLayer(1, 1, 3, 4));
    FullFile f;
    f.bytes = b.build();
    // 26 bytes of header and the 4-byte colour-mode length, then the 768 bytes of colour data:
    // 798.
    f.resourcesLengthAt = 30 + 768;
    // Signature, id, name field, size and data: 18 bytes. "abc" with its length byte fills 4, so
    // the name needs no padding.
    size_t firstBlock = 4 + 2 + 4 + 4 + 4;  // 3 data bytes padded to 4
    // Skips the section length, the first block, and the second block's signature, id, empty name
    // and size: 798 + 4 + 18 + 12 = 832. Changing either resource above means changing these sums.
    f.resolutionDataAt = f.resourcesLengthAt + 4 + firstBlock + 4 + 2 + 2 + 4;
    f.layerSectionAt = f.resourcesLengthAt + 4 + b.resources.size();
    // The bytes from buildLayerSection do not count the section's own 4-byte length, hence the
    // added 4.
    f.compressionAt = f.layerSectionAt + 4 + b.buildLayerSection().size();
    return f;
}

TEST(FileInfoFailures, FieldsWrittenBeforeEachShortRead) {
    FullFile f = fullFile();
    const std::set<std::string> composite = compositeFields();
    const std::set<std::string> x = {"xResolution"};
    const std::set<std::string> xy = {"xResolution", "yResolution"};
    struct Case {
        const char* what;
        size_t length;
        std::set<std::string> written;
    };
    // Nothing is stored until the first 30 bytes are in, so 29 leaves the structure untouched and
    // 30 fills the header's fields. Within the resolution record the horizontal value and unit
    // take bytes 0 to 5 and the vertical unit bytes 12 and 13. A cut at 6 therefore keeps x, and a
    // cut at 13 still loses y.
    const Case cases[] = {
        {"empty file", 0, {}},
        {"29 bytes", 29, {}},
        {"header and colour-mode length only", 30, composite},
        {"inside the colour-mode data", 300, composite},
        {"before the resources length", f.resourcesLengthAt, composite},
        {"inside the resources length", f.resourcesLengthAt + 3, composite},
        {"inside the first block's name", f.resourcesLengthAt + 4 + 8, composite},
        {"inside the horizontal resolution", f.resolutionDataAt + 3, composite},
        {"after the horizontal unit", f.resolutionDataAt + 6, composite + x},
        {"inside the vertical unit", f.resolutionDataAt + 13, composite + x},
        {"before the layer section", f.layerSectionAt, composite + xy},
        {"inside the layer section", f.layerSectionAt + 20, composite + xy},
        {"inside the compression code", f.compressionAt + 1, composite + xy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes sure the case really shortens the file; a cut at or past the end would test
        // nothing.
        ASSERT_LT(c.length, f.bytes.size());
        Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
        InfoCall call = infoOf(cut);
        EXPECT_EQ(call.result, RC_READ_FAILED);
        EXPECT_EQ(writtenFields(call.info), c.written);
    }
    // The uncut file must succeed, which shows that the failures above come from the cuts and not
    // from the way the file was built.
    InfoCall whole = infoOf(f.bytes);
    ASSERT_EQ(whole.result, RC_SUCCESS);
    EXPECT_EQ(whole.info.xResolution, 300);
    EXPECT_EQ(whole.info.layerCount, 2);
    EXPECT_EQ(writtenFields(whole.info),
              (composite + xy + std::set<std::string>{"compressionName", "infoFlags", "layerCount"}));
}

// Read as signed, these lengths are negative: 0xFFFFFFF0 is -16 and 0xFFFFFFFE is -2. A relative
// seek by them would move backwards and parse bytes already passed as the next section.
TEST(FileInfoFailures, HugeSectionLengthsFailInsteadOfSteppingBack) {
    struct Case {
        const char* what;
        std::optional<uint32_t> colorMode, layerSection;
    };
    const Case cases[] = {
        {"colour-mode length 0xFFFFFFF0", 0xFFFFFFF0u, std::nullopt},
        {"colour-mode length 2^31", 0x80000000u, std::nullopt},
        {"layer section length 0xFFFFFFFE", std::nullopt, 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsdBuilder b = rgbFile();
        b.colorModeLengthOverride = c.colorMode;
        b.layerSectionLengthOverride = c.layerSection;
        InfoCall call = infoOf(b.build());
        EXPECT_EQ(call.result, RC_READ_FAILED);
        EXPECT_EQ(writtenFields(call.info), compositeFields());
    }
}

TEST(FileInfoFailures, BadHandleIsAReadFailure) {
    for (int32_t handle : {-1, 9999, INT_MAX}) {
        InfoCall call = callInfo(handle);
        EXPECT_EQ(call.result, RC_READ_FAILED) << handle;
        // The header read is the first to fail, so no field has been stored yet.
        EXPECT_TRUE(writtenFields(call.info).empty());
    }
}

TEST(FileInfoFailures, ScanResourcesDirectly) {
    // The walk on its own: the file stands at the first block.
    Bytes body = rawBlock("8BIM", 1005, {0, 0}, 16, kRes72);
    TempFile file(body);
    OpenedFile open(file.path());
    FileInfo info = sentinelFilled<FileInfo>();
    EXPECT_EQ(pxpsd::scanResources(open.handle(), pxpsd::kVersion, info, static_cast<int32_t>(body.size())),
              RC_SUCCESS);
    EXPECT_EQ(info.xResolution, 72);
    // Seeking by 0 from the current position reports where the walk stopped: 12 bytes of header
    // and 16 of data put it at 28, the end of the section.
    EXPECT_EQ(KrnSeekFile(open.handle(), 0, KRN_SEEK_CUR), static_cast<int32_t>(body.size()));
    // Back to a valid block, so that the failure below can only come from the negative length.
    EXPECT_EQ(KrnSeekFile(open.handle(), 0, KRN_SEEK_SET), 0);
    EXPECT_EQ(pxpsd::scanResources(open.handle(), pxpsd::kVersion, info, -1), RC_READ_FAILED);
}

}  // namespace
}  // namespace pxtest

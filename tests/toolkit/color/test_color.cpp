// CMYK and Lab converters of libpxcolor.
#include <gtest/gtest.h>

#include <px/color.h>
#include <px/color_engine.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The option record and blocks exactly as the module fills them.
struct Options {
    int32_t common[5] = {50};
    int32_t cmyk[3] = {12, 250, 1};
    int32_t lab[8] = {32, 16, 0, 100, 130, 260, 130, 260};
    ClrOptions record{};

    explicit Options(int32_t kind) {
        const bool isCmyk = kind == CLR_KIND_CMYK;
        record.structSize = CLR_OPTIONS_SIZE;
        record.model = isCmyk ? 2 : 1;
        record.common = common;
        record.cmykBlock = isCmyk ? cmyk : nullptr;
        record.labBlock = isCmyk ? nullptr : lab;
        record.channelModel = record.model;
        record.bitsPerSample = 8;
    }
};

struct Converter {
    ClrConverter* handle = nullptr;
    explicit Converter(int32_t kind) {
        Options options(kind);
        EXPECT_EQ(ClrCreateConverter(&handle, kind, CLR_KIND_RGB, &options.record), RC_SUCCESS);
    }
    ~Converter() { ClrFreeConverter(handle); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::vector<uint8_t> convert(const std::vector<uint8_t>& source, int32_t count, int32_t sourceStride,
                                 int32_t targetStride, size_t targetBytes, uint8_t fill = 0) const {
        std::vector<uint8_t> target(targetBytes, fill);
        EXPECT_EQ(ClrConvertPixels(handle, source.data(), target.data(), count, sourceStride, targetStride, 0),
                  RC_SUCCESS);
        return target;
    }
};

using Rgb = std::array<uint8_t, 3>;

TEST(CmykConverter, InkAmountsFollowTheFormulaWithRoundingToNearest) {
    struct Case {
        std::array<uint8_t, 4> cmyk;  // ink amounts, 255 = full ink
        Rgb rgb;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {255, 255, 255}},    {{255, 255, 255, 0}, {0, 0, 0}},      {{0, 0, 0, 255}, {0, 0, 0}},
        {{255, 0, 0, 0}, {0, 255, 255}},    {{0, 255, 0, 0}, {255, 0, 255}},      {{0, 0, 255, 0}, {255, 255, 0}},
        {{1, 254, 128, 0}, {254, 1, 127}},  {{128, 128, 128, 128}, {63, 63, 63}},  // 127 * 127 / 255 = 63.25
        {{11, 13, 0, 58}, {189, 187, 197}},  // 244 * 197 / 255 = 188.502 up; 242 * 197 / 255 = 186.96
        {{13, 0, 0, 49}, {195, 206, 206}},   // 242 * 206 / 255 = 195.498 down
        {{16, 0, 0, 247}, {7, 8, 8}},        // 239 * 8 / 255 = 7.498 down
        {{22, 0, 0, 29}, {207, 226, 226}},   // 233 * 226 / 255 = 206.502 up
    };
    Converter converter(CLR_KIND_CMYK);
    for (const Case& c : cases) {
        const std::vector<uint8_t> source(c.cmyk.begin(), c.cmyk.end());
        const auto target = converter.convert(source, 1, 4, 3, 3);
        EXPECT_EQ(Rgb({target[0], target[1], target[2]}), c.rgb)
            << int(c.cmyk[0]) << "," << int(c.cmyk[1]) << "," << int(c.cmyk[2]) << "," << int(c.cmyk[3]);
    }
}

// Every (ink, black) pair through the converter, in the packed layouts that
// take the wide path and the strided one that does not, into a separate
// buffer and in place, with a pixel count that leaves a tail: each sample
// must be the shared formula's.
TEST(CmykConverter, EveryLayoutGivesTheSharedFormula) {
    constexpr int32_t kPixels = 65536 + 3;
    std::vector<uint8_t> cmyk(static_cast<size_t>(kPixels) * 4);
    // Cyan and black run through every pair; magenta and yellow vary too.
    for (int32_t i = 0; i < kPixels; ++i) {
        uint8_t* px = &cmyk[static_cast<size_t>(i) * 4];
        px[0] = static_cast<uint8_t>(i & 0xFF);
        px[1] = static_cast<uint8_t>(255 - (i & 0xFF));
        px[2] = static_cast<uint8_t>((i * 37) & 0xFF);
        px[3] = static_cast<uint8_t>((i >> 8) & 0xFF);
    }
    Converter converter(CLR_KIND_CMYK);
    const struct { int32_t sourceStep, targetStep; } layouts[] = {{4, 3}, {4, 4}, {5, 4}, {6, 3}};
    for (const auto& layout : layouts) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::to_string(layout.sourceStep) + " -> " + std::to_string(layout.targetStep) +
                         (inPlace ? " in place" : ""));
            std::vector<uint8_t> source(static_cast<size_t>(kPixels) * layout.sourceStep, 7);
            for (int32_t i = 0; i < kPixels; ++i) {
                std::memcpy(&source[static_cast<size_t>(i) * layout.sourceStep], &cmyk[static_cast<size_t>(i) * 4], 4);
            }
            const std::vector<uint8_t> original = source;
            std::vector<uint8_t> separate(static_cast<size_t>(kPixels) * layout.targetStep, 0);
            uint8_t* target = inPlace ? source.data() : separate.data();
            ASSERT_EQ(ClrConvertPixels(converter.handle, source.data(), target, kPixels, layout.sourceStep,
                                       layout.targetStep, 0),
                      RC_SUCCESS);
            int32_t wrong = 0;
            for (int32_t i = 0; i < kPixels && wrong < 5; ++i) {
                const uint8_t* in = &original[static_cast<size_t>(i) * layout.sourceStep];
                const uint8_t* out = target + static_cast<size_t>(i) * layout.targetStep;
                for (int c = 0; c < 3; ++c) {
                    if (out[c] != clrCmykToRgbSample(in[c], in[3])) {
                        ADD_FAILURE() << "pixel " << i << " sample " << c;
                        ++wrong;
                    }
                }
                if (layout.targetStep == 4) {
                    const uint8_t extra = layout.sourceStep > 4 ? in[4] : 255;
                    if (out[3] != extra) {
                        ADD_FAILURE() << "pixel " << i << " fourth sample";
                        ++wrong;
                    }
                }
            }
        }
    }
}

// The integer form of the shared formula against real-number rounding, for
// every (ink, black) pair.
TEST(CmykConverter, SharedSampleFormulaMatchesExactArithmetic) {
    for (int ink = 0; ink < 256; ++ink)
        for (int black = 0; black < 256; ++black) {
            const int product = (255 - ink) * (255 - black);
            const int nearest = static_cast<int>(std::lround(product / 255.0));
            ASSERT_EQ(clrCmykToRgbSample(static_cast<uint8_t>(ink), static_cast<uint8_t>(black)), nearest)
                << ink << "," << black;
        }
}

// Reference colours worked out by hand from the CIE formulas: Lab (D50) to
// XYZ, the Bradford-adapted sRGB matrix, the sRGB curve.
TEST(LabConverter, ReferenceColoursAgreeWithTheCieFormulas) {
    struct Case {
        std::array<uint8_t, 3> lab;  // stored bytes
        Rgb rgb;
    };
    const Case cases[] = {
        {{255, 128, 128}, {255, 255, 255}},  // L* 100: white
        {{0, 128, 128}, {0, 0, 0}},          // L* 0: black
        {{128, 128, 128}, {119, 119, 119}},  // L* 50.2 neutral
        {{137, 208, 195}, {252, 2, 9}},      // a red
        {{190, 100, 170}, {150, 197, 102}},  // a green
        {{60, 150, 90}, {62, 45, 114}},      // a dark blue
        {{200, 140, 110}, {205, 187, 228}},  // a light lilac
        {{230, 115, 220}, {237, 232, 0}},    // a yellow just outside, clipped
    };
    Converter converter(CLR_KIND_LAB);
    for (const Case& c : cases) {
        const std::vector<uint8_t> source(c.lab.begin(), c.lab.end());
        const auto target = converter.convert(source, 1, 3, 3, 3);
        for (int s = 0; s < 3; ++s)
            EXPECT_NEAR(target[s], c.rgb[s], 1)
                << int(c.lab[0]) << "," << int(c.lab[1]) << "," << int(c.lab[2]) << " sample " << s;
    }
    const auto white = converter.convert({255, 128, 128}, 1, 3, 3, 3);
    EXPECT_EQ(white, std::vector<uint8_t>({255, 255, 255}));
    const auto black = converter.convert({0, 128, 128}, 1, 3, 3, 3);
    EXPECT_EQ(black, std::vector<uint8_t>({0, 0, 0}));
}

// The 8-bit path must read L* as byte * 100 / 255 and a*, b* as byte - 128:
// compare it over a grid with the engine's double-precision path fed with
// those values directly.
TEST(LabConverter, EightBitEncodingMatchesTheDoublePrecisionPath) {
    std::vector<uint8_t> levels;
    for (int v = 0; v < 256; v += 15) levels.push_back(static_cast<uint8_t>(v));
    levels.push_back(128);
    levels.push_back(127);
    std::vector<uint8_t> bytes;
    std::vector<double> exact;
    for (uint8_t l : levels)
        for (uint8_t a : levels)
            for (uint8_t b : levels) {
                bytes.insert(bytes.end(), {l, a, b});
                exact.insert(exact.end(), {l * 100.0 / 255.0, a - 128.0, b - 128.0});
            }
    const int32_t count = static_cast<int32_t>(bytes.size() / 3);

    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM reference =
        cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(reference, nullptr);
    std::vector<double> rgb(exact.size());
    cmsDoTransform(reference, exact.data(), rgb.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(reference);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);

    Converter converter(CLR_KIND_LAB);
    const auto target = converter.convert(bytes, count, 3, 3, bytes.size());
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
        const int expected = static_cast<int>(std::lround(std::clamp(rgb[i], 0.0, 1.0) * 255.0));
        worst = std::max(worst, std::abs(expected - target[i]));
    }
    EXPECT_LE(worst, 1);
}

// Every 8-bit Lab input gives exactly what the engine's unoptimised
// per-pixel pipeline gives, including inputs near a rounding step, where the
// converter must notice its own doubt; also at a stride with a fourth byte.
TEST(LabConverter, EveryEightBitInputMatchesTheEngineExactly) {
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM reference =
        cmsCreateTransform(lab, TYPE_Lab_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    ASSERT_NE(reference, nullptr);
    Converter converter(CLR_KIND_LAB);
    constexpr int32_t kPlane = 256 * 256;
    std::vector<uint8_t> source(kPlane * 3);
    std::vector<uint8_t> wide(kPlane * 4);
    std::vector<uint8_t> expected(kPlane * 3);
    long mismatches = 0;
    for (int l = 0; l < 256; ++l) {
        for (int i = 0; i < kPlane; ++i) {
            const uint8_t pixel[3] = {static_cast<uint8_t>(l), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            std::memcpy(&source[i * 3], pixel, 3);
            std::memcpy(&wide[i * 4], pixel, 3);
            wide[i * 4 + 3] = static_cast<uint8_t>(i * 7);
        }
        cmsDoTransform(reference, source.data(), expected.data(), kPlane);
        const auto packed = converter.convert(source, kPlane, 3, 3, source.size());
        const auto padded = converter.convert(wide, kPlane, 4, 4, wide.size());
        for (int i = 0; i < kPlane; ++i)
            for (int c = 0; c < 3; ++c) {
                const bool same = packed[i * 3 + c] == expected[i * 3 + c] && padded[i * 4 + c] == expected[i * 3 + c];
                if (!same && ++mismatches <= 5)
                    ADD_FAILURE() << "Lab " << l << "," << (i >> 8) << "," << (i & 255) << " sample " << c << ": "
                                  << int(packed[i * 3 + c]) << " / " << int(padded[i * 4 + c]) << ", engine "
                                  << int(expected[i * 3 + c]);
            }
    }
    cmsDeleteTransform(reference);
    EXPECT_EQ(mismatches, 0);
}

TEST(Converter, OptionRecordIsValidated) {
    struct Case {
        const char* name;
        int32_t sourceKind;
        int32_t targetKind;
        std::function<void(Options&)> spoil;
        bool nullRecord;
    };
    const Case cases[] = {
        {"CMYK record as the module fills it", CLR_KIND_CMYK, CLR_KIND_RGB, [](Options&) {}, false},
        {"Lab record as the module fills it", CLR_KIND_LAB, CLR_KIND_RGB, [](Options&) {}, false},
        {"no record", CLR_KIND_CMYK, CLR_KIND_RGB, [](Options&) {}, true},
        {"size 1599", CLR_KIND_CMYK, CLR_KIND_RGB, [](Options& o) { o.record.structSize = 1599; }, false},
        {"size 0", CLR_KIND_LAB, CLR_KIND_RGB, [](Options& o) { o.record.structSize = 0; }, false},
        {"no common block", CLR_KIND_LAB, CLR_KIND_RGB, [](Options& o) { o.record.common = nullptr; }, false},
        {"CMYK without its block", CLR_KIND_CMYK, CLR_KIND_RGB, [](Options& o) { o.record.cmykBlock = nullptr; },
         false},
        {"CMYK block of the wrong size", CLR_KIND_CMYK, CLR_KIND_RGB, [](Options& o) { o.cmyk[0] = 11; }, false},
        {"CMYK given only the Lab block", CLR_KIND_CMYK, CLR_KIND_RGB,
         [](Options& o) {
             o.record.cmykBlock = nullptr;
             o.record.labBlock = o.lab;
         },
         false},
        {"Lab without its block", CLR_KIND_LAB, CLR_KIND_RGB, [](Options& o) { o.record.labBlock = nullptr; }, false},
        {"Lab given the CMYK block", CLR_KIND_LAB, CLR_KIND_RGB, [](Options& o) { o.record.labBlock = o.cmyk; }, false},
        {"16-bit samples", CLR_KIND_CMYK, CLR_KIND_RGB, [](Options& o) { o.record.bitsPerSample = 16; }, false},
        {"RGB source", CLR_KIND_RGB, CLR_KIND_RGB, [](Options&) {}, false},
        {"unknown source", 3, CLR_KIND_RGB, [](Options&) {}, false},
        {"target other than RGB", CLR_KIND_CMYK, CLR_KIND_CMYK, [](Options&) {}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Options options(c.sourceKind);
        c.spoil(options);
        ClrConverter* converter = reinterpret_cast<ClrConverter*>(&options);
        const int32_t rc =
            ClrCreateConverter(&converter, c.sourceKind, c.targetKind, c.nullRecord ? nullptr : &options.record);
        if (i < 2) {
            EXPECT_EQ(rc, RC_SUCCESS) << c.name;
            EXPECT_NE(converter, nullptr) << c.name;
        } else {
            EXPECT_EQ(rc, RC_BAD_PARAMETER) << c.name;
            EXPECT_EQ(converter, nullptr) << c.name;
        }
        ClrFreeConverter(converter);
    }
    Options options(CLR_KIND_CMYK);
    EXPECT_EQ(ClrCreateConverter(nullptr, CLR_KIND_CMYK, CLR_KIND_RGB, &options.record), RC_BAD_PARAMETER);
}

TEST(Converter, CreationAndReleaseLeaveNoMemoryBehind) {
    for (int32_t kind : {CLR_KIND_CMYK, CLR_KIND_LAB}) {
        const int64_t liveBefore = KrnTestLiveAllocations();
        Options options(kind);
        ClrConverter* converter = nullptr;
        KrnTestFailAt(KRN_TEST_ALLOC, 1, 0);
        EXPECT_EQ(ClrCreateConverter(&converter, kind, CLR_KIND_RGB, &options.record), RC_NO_MEMORY);
        KrnTestReset();
        EXPECT_EQ(converter, nullptr);
        ASSERT_EQ(ClrCreateConverter(&converter, kind, CLR_KIND_RGB, &options.record), RC_SUCCESS);
        EXPECT_GT(KrnTestLiveAllocations(), liveBefore);
        EXPECT_EQ(ClrFreeConverter(converter), RC_SUCCESS);
        EXPECT_EQ(KrnTestLiveAllocations(), liveBefore);
    }
    EXPECT_EQ(ClrFreeConverter(nullptr), RC_SUCCESS);
}

// A call run through ClrEngineRun ends at the first allocation the kernel
// refuses, inside the engine, and deleting the context gives back all that
// the abandoned call had made; a call the kernel lets finish returns.
struct ProfileCall {
    cmsContext context;
    cmsHPROFILE made;
    bool returned;
};

void makeSrgbProfile(void* argument) {
    auto* call = static_cast<ProfileCall*>(argument);
    call->made = cmsCreate_sRGBProfileTHR(call->context);
    call->returned = true;
}

TEST(EngineContext, RefusedAllocationEndsTheCallAndTheContextTakesAllBack) {
    KrnTestReset();
    const int64_t liveBefore = KrnTestLiveAllocations();
    for (int32_t refuse : {0, 1, 5, 40}) {
        SCOPED_TRACE("refusing allocation " + std::to_string(refuse));
        void* context = ClrCreateEngineContext();
        ASSERT_NE(context, nullptr);
        ProfileCall call{static_cast<cmsContext>(context), nullptr, false};
        if (refuse > 0) KrnTestFailAt(KRN_TEST_ALLOC, refuse, 0);
        const int32_t finished = ClrEngineRun(context, makeSrgbProfile, &call);
        KrnTestReset();
        EXPECT_EQ(finished, refuse == 0 ? 1 : 0);
        EXPECT_EQ(call.returned, refuse == 0);
        EXPECT_EQ(ClrEngineMemoryRefused(context), refuse == 0 ? 0 : 1);
        if (finished) cmsCloseProfile(call.made);
        ClrDeleteEngineContext(context);
        EXPECT_EQ(KrnTestLiveAllocations(), liveBefore);
    }
    EXPECT_EQ(ClrEngineRun(nullptr, makeSrgbProfile, nullptr), 0);
}

// Two pixels of each model with an extra sample each: the source as the
// load hands it over, and the colour each pixel becomes.
struct StrideModel {
    int32_t kind;
    int32_t samples;
    std::vector<uint8_t> packed;     // two pixels, colour samples only
    std::vector<uint8_t> withExtra;  // the same with an extra sample each: 10, 20
};

std::vector<StrideModel> strideModels() {
    return {
        {CLR_KIND_CMYK, 4, {0, 0, 0, 0, 255, 0, 128, 64}, {0, 0, 0, 0, 10, 255, 0, 128, 64, 20}},
        {CLR_KIND_LAB, 3, {255, 128, 128, 137, 208, 195}, {255, 128, 128, 10, 137, 208, 195, 20}},
    };
}

TEST(Strides, ExtraSourceSampleBecomesTheFourthTargetByteElseOpaque) {
    for (const StrideModel& m : strideModels()) {
        Converter converter(m.kind);
        const auto packed = converter.convert(m.packed, 2, m.samples, 3, 6);
        const auto literal = converter.convert(m.packed, 2, 1, 0, 6);
        EXPECT_EQ(literal, packed) << "kind " << m.kind << ": (1, 0) means packed";

        const auto withAlpha = converter.convert(m.withExtra, 2, m.samples + 1, 4, 8);
        const auto opaque = converter.convert(m.packed, 2, m.samples, 4, 8);
        const auto dropped = converter.convert(m.withExtra, 2, m.samples + 1, 3, 6);
        for (int p = 0; p < 2; ++p) {
            for (int s = 0; s < 3; ++s) {
                EXPECT_EQ(withAlpha[p * 4 + s], packed[p * 3 + s]) << "kind " << m.kind;
                EXPECT_EQ(opaque[p * 4 + s], packed[p * 3 + s]) << "kind " << m.kind;
            }
            EXPECT_EQ(withAlpha[p * 4 + 3], 10 * (p + 1)) << "kind " << m.kind;
            EXPECT_EQ(opaque[p * 4 + 3], 255) << "kind " << m.kind;
        }
        EXPECT_EQ(dropped, packed) << "kind " << m.kind;

        // A target wider than four bytes keeps what it had past the fourth.
        const auto wide = converter.convert(m.withExtra, 2, m.samples + 1, 6, 12, 0xCC);
        EXPECT_EQ(wide[3], 10);
        EXPECT_EQ(wide[4], 0xCC);
        EXPECT_EQ(wide[5], 0xCC);
        EXPECT_EQ(wide[9], 20);
        EXPECT_EQ(wide[11], 0xCC);
    }
}

// The same buffer as source and target at every stride pair the load uses,
// over more pixels than one internal chunk.
TEST(Strides, InPlaceConversionEqualsConversionIntoAnotherBuffer) {
    constexpr int32_t kPixels = 1500;
    struct Case {
        int32_t kind;
        int32_t sourceStride;
        int32_t targetStride;
    };
    const Case cases[] = {
        {CLR_KIND_CMYK, 4, 3}, {CLR_KIND_CMYK, 4, 4}, {CLR_KIND_CMYK, 5, 4}, {CLR_KIND_CMYK, 5, 3},
        {CLR_KIND_LAB, 3, 3},  {CLR_KIND_LAB, 4, 4},  {CLR_KIND_LAB, 4, 3},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> source(static_cast<size_t>(kPixels) * c.sourceStride);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>((i * 7919u) >> 3);
        Converter converter(c.kind);
        const size_t targetBytes = static_cast<size_t>(kPixels) * c.targetStride;
        const auto apart = converter.convert(source, kPixels, c.sourceStride, c.targetStride, targetBytes);
        std::vector<uint8_t> inPlace = source;
        ASSERT_EQ(ClrConvertPixels(converter.handle, inPlace.data(), inPlace.data(), kPixels, c.sourceStride,
                                   c.targetStride, 0),
                  RC_SUCCESS);
        EXPECT_EQ(std::memcmp(inPlace.data(), apart.data(), targetBytes), 0)
            << "kind " << c.kind << " strides " << c.sourceStride << "->" << c.targetStride;
    }
}

TEST(Strides, BadArgumentsAreRefusedAndNoPixelsIsNothingToDo) {
    Converter converter(CLR_KIND_CMYK);
    uint8_t source[8] = {};
    uint8_t target[8];
    std::memset(target, 0xCC, sizeof target);
    EXPECT_EQ(ClrConvertPixels(nullptr, source, target, 1, 4, 3, 0), RC_BAD_PARAMETER);
    EXPECT_EQ(ClrConvertPixels(converter.handle, nullptr, target, 1, 4, 3, 0), RC_BAD_PARAMETER);
    EXPECT_EQ(ClrConvertPixels(converter.handle, source, nullptr, 1, 4, 3, 0), RC_BAD_PARAMETER);
    EXPECT_EQ(ClrConvertPixels(converter.handle, source, target, -1, 4, 3, 0), RC_BAD_PARAMETER);
    EXPECT_EQ(ClrConvertPixels(converter.handle, source, target, 0, 4, 3, 0), RC_SUCCESS);
    EXPECT_EQ(target[0], 0xCC);
}

}  // namespace

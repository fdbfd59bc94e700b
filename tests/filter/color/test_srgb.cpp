// Conversion through the embedded profile: which documents and profiles give
// an active transform, what the others say, and the colours it gives, held
// against the colour engine's exact evaluation of the same profile.
#include <gtest/gtest.h>

#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "color/profile.h"
#include "color/srgb.h"
#include "profiles.h"

namespace {

using pxpsd::SrgbTransform;
using pxtest::Bytes;

constexpr int16_t kGrey = 1, kIndexed = 2, kRgb = 3, kCmyk = 4, kLab = 9;

void putU32At(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

struct Transformed {
    int32_t rc = 0;
    bool active = false;
    std::string reason;
};

Transformed transformOf(const Bytes& file, int32_t inBits = 8, int32_t outBits = 8) {
    pxtest::TempFile temp(file, "srgb");
    pxtest::DocumentPtr doc = pxtest::openPath(temp.path());
    if (!doc) return {RC_FAILURE, false, "document did not open"};
    SrgbTransform t;
    Transformed out;
    out.rc = t.create(doc->source(), inBits, outBits);
    out.active = t.active();
    out.reason = t.reason();
    return out;
}

// Runs `fn(transform)` on a transform of the file's document.
template <typename Fn>
void withTransform(const Bytes& file, int32_t inBits, int32_t outBits, SrgbTransform::Precision precision, Fn fn) {
    pxtest::TempFile temp(file, "srgb");
    pxtest::DocumentPtr doc = pxtest::openPath(temp.path());
    ASSERT_TRUE(doc);
    SrgbTransform t;
    ASSERT_EQ(t.create(doc->source(), inBits, outBits, precision), RC_SUCCESS);
    ASSERT_TRUE(t.active()) << t.reason();
    fn(t);
}

template <typename In, typename Out>
std::vector<Out> convertAll(const Bytes& file, int32_t inBits, int32_t outBits, const std::vector<In>& in,
                            SrgbTransform::Precision precision = SrgbTransform::Precision::kOptimised) {
    std::vector<Out> out;
    withTransform(file, inBits, outBits, precision, [&](SrgbTransform& t) {
        const size_t pixels = in.size() / static_cast<size_t>(t.inputChannels());
        out.assign(pixels * 3, 0);
        ASSERT_EQ(t.convert(in.data(), out.data(), static_cast<uint32_t>(pixels)), RC_SUCCESS);
    });
    return out;
}

template <typename T>
int maxDifference(const std::vector<T>& a, const std::vector<T>& b) {
    int worst = a.size() == b.size() ? 0 : 1 << 20;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

std::vector<uint8_t> randomSamples(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(count);
    for (uint8_t& s : v) s = static_cast<uint8_t>(rng());
    return v;
}

// ---- Which documents and profiles are used ---------------------------------

Bytes withDeclaredSize(Bytes p, uint32_t size) {
    putU32At(p, 0, size);
    return p;
}
Bytes withFirstTagOffset(Bytes p, uint32_t offset) {
    putU32At(p, 128 + 4 + 4, offset);
    return p;
}
Bytes withTagCount(Bytes p, uint32_t count) {
    putU32At(p, 128, count);
    return p;
}
Bytes withHeaderWord(Bytes p, size_t at, const char* sig) {
    std::memcpy(p.data() + at, sig, 4);
    return p;
}
Bytes cut(Bytes p, size_t n) {
    p.resize(n);
    return p;
}
// Every tag's data overwritten: the layout stays sound, the contents not.
Bytes withScrambledTags(Bytes p) {
    const uint32_t count = (uint32_t(p[128]) << 24) | (p[129] << 16) | (p[130] << 8) | p[131];
    std::fill(p.begin() + 132 + count * 12, p.end(), 0xAB);
    return p;
}

struct Refusal {
    const char* name;
    Bytes file;
    const char* reason;  // a part of reason()
};

TEST(SrgbTransform, DocumentsAndProfilesItDoesNotUseSayWhy) {
    const Bytes srgb = pxtest::srgbProfile();
    const Bytes gray = pxtest::grayProfile(2.2);
    const std::vector<Refusal> cases = {
        {"no profile", pxtest::documentWith(kRgb, 3, 8, {}), "no embedded profile"},
        {"Lab document", pxtest::documentWith(kLab, 3, 8, srgb), "Lab"},
        {"32-bit document", pxtest::documentWith(kRgb, 3, 32, srgb), "32-bit"},
        {"indexed document", pxtest::documentWith(kIndexed, 1, 8, srgb), "colour mode"},
        {"RGB profile, CMYK document", pxtest::documentWith(kCmyk, 4, 8, srgb), "not a CMYK profile"},
        {"RGB profile, grey document", pxtest::documentWith(kGrey, 1, 8, srgb), "not a grey profile"},
        {"grey profile, RGB document", pxtest::documentWith(kRgb, 3, 8, gray), "not an RGB profile"},
        {"resource shorter than a header", pxtest::documentWith(kRgb, 3, 8, cut(srgb, 100)), "shorter than its header"},
        {"profile cut short", pxtest::documentWith(kRgb, 3, 8, cut(srgb, srgb.size() - 40)), "claims more bytes"},
        {"1 GiB claimed", pxtest::documentWith(kRgb, 3, 8, withDeclaredSize(srgb, 1u << 30)), "claims more bytes"},
        {"length below the header", pxtest::documentWith(kRgb, 3, 8, withDeclaredSize(srgb, 64)),
         "shorter than its header"},
        {"tag offset past the end", pxtest::documentWith(kRgb, 3, 8, withFirstTagOffset(srgb, 0xFFFFFF00u)), "outside"},
        {"tag offset into the header", pxtest::documentWith(kRgb, 3, 8, withFirstTagOffset(srgb, 16)), "outside"},
        {"tag count past the end", pxtest::documentWith(kRgb, 3, 8, withTagCount(srgb, 0x20000000u)), "tag table"},
        {"no signature", pxtest::documentWith(kRgb, 3, 8, withHeaderWord(srgb, 36, "xxxx")), "signature"},
        {"device link", pxtest::documentWith(kRgb, 3, 8, withHeaderWord(srgb, 12, "link")), "device's colours"},
        {"connection space", pxtest::documentWith(kRgb, 3, 8, withHeaderWord(srgb, 20, "RGB ")), "connection space"},
        {"tag contents garbage", pxtest::documentWith(kRgb, 3, 8, withScrambledTags(srgb)), "colour engine"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t live = KrnTestLiveAllocations();
        const Transformed t = transformOf(c.file);
        EXPECT_EQ(t.rc, RC_SUCCESS);
        EXPECT_FALSE(t.active);
        EXPECT_NE(t.reason.find(c.reason), std::string::npos) << t.reason;
        EXPECT_EQ(t.reason.find('\n'), std::string::npos);
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
}

TEST(SrgbTransform, ProfileBeyondTheKernelsLimitIsNotRead) {
    const Bytes file = pxtest::documentWith(kRgb, 3, 8, pxtest::srgbProfile());
    KrnLimits saved{};
    KrnGetLimits(&saved);
    KrnLimits tight{256, saved.maxBitmapBytes};
    KrnSetLimits(&tight);
    const Transformed t = transformOf(file);
    KrnSetLimits(&saved);
    EXPECT_EQ(t.rc, RC_SUCCESS);
    EXPECT_FALSE(t.active);
    EXPECT_NE(t.reason.find("allocation limit"), std::string::npos) << t.reason;
}

TEST(SrgbTransform, SampleSizesOtherThan8And16AreBadParameters) {
    const Bytes file = pxtest::documentWith(kRgb, 3, 8, pxtest::srgbProfile());
    for (auto [in, out] : {std::pair{7, 8}, std::pair{8, 32}, std::pair{32, 8}, std::pair{0, 0}}) {
        EXPECT_EQ(transformOf(file, in, out).rc, RC_BAD_PARAMETER) << in << " " << out;
    }
}

// Every allocation the engine makes comes from the kernel: refusing any one
// of them, or it and every later one, at any step of building a transform
// (reading the profile, sRGB's profile, the black points, the Lab grid or
// the whole conversion) ends in RC_NO_MEMORY with every block given back,
// never in a crash inside the engine (which does not check all of its
// allocations), a profile taken for malformed, or a success without a
// transform.
struct BuildCase {
    const char* name;
    Bytes file;
    int32_t inBits, outBits;
    SrgbTransform::Precision precision;
};

int64_t allocationsToBuild(PxDocument& doc, const BuildCase& c) {
    KrnTestReset();
    SrgbTransform clean;
    EXPECT_EQ(clean.create(doc.source(), c.inBits, c.outBits, c.precision), RC_SUCCESS);
    EXPECT_TRUE(clean.active()) << clean.reason();
    const int64_t count = KrnTestCallCount(KRN_TEST_ALLOC);
    KrnTestReset();
    return count;
}

TEST(SrgbTransform, EachRefusedAllocationEndsInNoMemoryAndNothingLeaks) {
    using P = SrgbTransform::Precision;
    const BuildCase cases[] = {
        {"CMYK table, optimised", pxtest::documentWith(kCmyk, 4, 8, pxtest::cmykProfile()), 8, 8, P::kOptimised},
        {"CMYK table, exact", pxtest::documentWith(kCmyk, 4, 8, pxtest::cmykProfile()), 8, 16, P::kExact},
        {"RGB table, optimised", pxtest::documentWith(kRgb, 3, 16, pxtest::rgbTableProfile()), 16, 8, P::kOptimised},
        {"RGB matrix and curves", pxtest::documentWith(kRgb, 3, 8, pxtest::srgbProfile()), 8, 8, P::kOptimised},
        {"grey curve", pxtest::documentWith(kGrey, 1, 8, pxtest::grayProfile(2.2)), 8, 8, P::kOptimised},
    };
    for (const BuildCase& c : cases) {
        pxtest::TempFile temp(c.file, "srgb");
        pxtest::DocumentPtr doc = pxtest::openPath(temp.path());
        ASSERT_TRUE(doc) << c.name;
        const int64_t allocations = allocationsToBuild(*doc, c);
        ASSERT_GT(allocations, 10) << c.name;
        for (int64_t n = 1; n <= allocations; ++n) {
            for (int32_t persistent : {0, 1}) {
                SCOPED_TRACE(std::string(c.name) + ": allocation " + std::to_string(n) + " of " +
                             std::to_string(allocations) + (persistent ? " and every later one" : ""));
                const int64_t live = KrnTestLiveAllocations();
                KrnTestReset();
                KrnTestFailAt(KRN_TEST_ALLOC, n, persistent);
                {
                    SrgbTransform t;
                    EXPECT_EQ(t.create(doc->source(), c.inBits, c.outBits, c.precision), RC_NO_MEMORY);
                    EXPECT_FALSE(t.active());
                }
                KrnTestReset();
                EXPECT_EQ(KrnTestLiveAllocations(), live);
            }
        }
        std::cout << "[ engine   ] " << c.name << ": " << allocations << " allocations refused in turn\n";
    }
}

// ---- Colours ----------------------------------------------------------------

TEST(SrgbTransform, SrgbProfileLeavesRgbWhereItIs) {
    const Bytes file = pxtest::documentWith(kRgb, 3, 8, pxtest::srgbProfile());
    std::vector<uint8_t> in8;
    std::vector<uint16_t> in16;
    for (int v = 0; v < 256; v += 5) {
        for (int c : {0, 1, 2}) in8.push_back(static_cast<uint8_t>(c == 0 ? v : c == 1 ? 255 - v : v / 2));
    }
    for (uint8_t s : in8) in16.push_back(static_cast<uint16_t>(s * 257));
    EXPECT_LE(maxDifference(convertAll<uint8_t, uint8_t>(file, 8, 8, in8), in8), 1);
    EXPECT_LE(maxDifference(convertAll<uint16_t, uint16_t>(file, 16, 16, in16), in16), 257);
    EXPECT_LE(maxDifference(convertAll<uint8_t, uint16_t>(file, 8, 16, in8), in16), 257);
    EXPECT_LE(maxDifference(convertAll<uint16_t, uint8_t>(file, 16, 8, in16), in8), 1);
}

TEST(SrgbTransform, GreyGivesEqualRedGreenAndBlue) {
    const Bytes file = pxtest::documentWith(kGrey, 1, 8, pxtest::grayProfile(1.8));
    std::vector<uint8_t> in(256);
    for (int v = 0; v < 256; ++v) in[v] = static_cast<uint8_t>(v);
    const auto out = convertAll<uint8_t, uint8_t>(file, 8, 8, in);
    ASSERT_EQ(out.size(), 3u * 256);
    for (int v = 0; v < 256; ++v) {
        EXPECT_LE(std::abs(out[3 * v] - out[3 * v + 1]), 1) << v;
        EXPECT_LE(std::abs(out[3 * v] - out[3 * v + 2]), 1) << v;
    }
    // Gamma 1.8 against sRGB's curve: mid-grey comes out lighter.
    EXPECT_GT(out[3 * 128], 128 + 10);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3 * 255], 255);
    EXPECT_LE(maxDifference(out, convertAll<uint8_t, uint8_t>(file, 8, 8, in, SrgbTransform::Precision::kExact)), 1);
}

// CMYK rows arrive as stored: 255 is no ink. Paper white stays white, and
// with black-point compensation the profile's darkest black comes close to
// sRGB's black (the profile alone stops at about 15 levels; the engine
// takes a neutral black point, and this black is a little warm).
TEST(SrgbTransform, CmykIsReadAsStoredWithBlackCompensated) {
    const Bytes file = pxtest::documentWith(kCmyk, 4, 8, pxtest::cmykProfile());
    const std::vector<uint8_t> in = {
        255, 255, 255, 255,  // no ink
        0,   0,   0,   0,    // every ink full
        0,   255, 255, 255,  // cyan
        255, 255, 0,   255,  // yellow
    };
    const auto out = convertAll<uint8_t, uint8_t>(file, 8, 8, in);
    ASSERT_EQ(out.size(), 12u);
    for (int c = 0; c < 3; ++c) EXPECT_GE(out[c], 254) << c;
    for (int c = 0; c < 3; ++c) EXPECT_LE(out[3 + c], 3) << c;
    EXPECT_LT(out[6], 40);  // cyan: little red
    EXPECT_GT(out[7], 200);
    EXPECT_GT(out[8], 200);
    EXPECT_LT(out[11], 40);  // yellow: little blue
}

// The optimised path against the exact one, on random colours: within one
// level at 8 bits for table profiles, and the 16-bit forms agree with the
// 8-bit one.
TEST(SrgbTransform, OptimisedTablesStayWithinOneLevelOfTheExactPath) {
    struct Case {
        const char* name;
        Bytes file;
        size_t channels;
    };
    const std::vector<Case> cases = {
        {"CMYK", pxtest::documentWith(kCmyk, 4, 8, pxtest::cmykProfile()), 4},
        {"RGB table", pxtest::documentWith(kRgb, 3, 8, pxtest::rgbTableProfile()), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = randomSamples(c.channels * 100000, 7);
        const auto fast = convertAll<uint8_t, uint8_t>(c.file, 8, 8, in);
        const auto exact = convertAll<uint8_t, uint8_t>(c.file, 8, 8, in, SrgbTransform::Precision::kExact);
        EXPECT_LE(maxDifference(fast, exact), 1);

        std::vector<uint16_t> in16(in.size());
        for (size_t i = 0; i < in.size(); ++i) in16[i] = static_cast<uint16_t>(in[i] * 257);
        EXPECT_LE(maxDifference(convertAll<uint16_t, uint8_t>(c.file, 16, 8, in16), fast), 1);
        const auto wide = convertAll<uint16_t, uint16_t>(c.file, 16, 16, in16);
        std::vector<uint8_t> narrowed(wide.size());
        for (size_t i = 0; i < wide.size(); ++i) narrowed[i] = static_cast<uint8_t>((wide[i] + 128) / 257);
        EXPECT_LE(maxDifference(narrowed, fast), 1);
    }
}

// ---- The profile's name -----------------------------------------------------

std::string descriptionOf(const Bytes& profile, size_t capacity = 128) {
    pxtest::TempFile temp(pxtest::documentWith(kRgb, 3, 8, profile), "desc");
    pxtest::DocumentPtr doc = pxtest::openPath(temp.path());
    if (!doc) return "(not opened)";
    std::vector<char> out(capacity, 'x');
    if (pxpsd::readProfileDescription(doc->source(), out.data(), out.size()) != RC_SUCCESS) return "(failed)";
    return std::string(out.data());
}

Bytes version2WithDescription(const std::wstring& text) {
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsSetProfileVersion(p, 2.1);
    pxtest::setDescription(p, text);
    return pxtest::saveProfile(p);
}

TEST(ProfileDescription, ComesOutAsUtf8CutAtACharacter) {
    struct Case {
        const char* name;
        Bytes profile;
        std::string expected;
    };
    const std::wstring longText(200, L'\u00e9');
    const std::vector<Case> cases = {
        {"plain", pxtest::srgbProfile(L"Display RGB"), "Display RGB"},
        {"accents and CJK", pxtest::srgbProfile(L"Profil caf\u00e9 \u8272\u7a7a\u9593"),
         "Profil caf\xc3\xa9 \xe8\x89\xb2\xe7\xa9\xba\xe9\x96\x93"},
        {"version 2 text", version2WithDescription(L"Old style"), "Old style"},
        // 127 bytes leave room for 63 two-byte characters, not 63.5.
        {"too long", pxtest::srgbProfile(longText),
         [] {
             std::string s;
             for (int i = 0; i < 63; ++i) s += "\xc3\xa9";
             return s;
         }()},
        {"no profile", {}, ""},
        {"malformed profile", withFirstTagOffset(pxtest::srgbProfile(L"x"), 0xFFFFFF00u), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(descriptionOf(c.profile), c.expected);
    }
}

TEST(ProfileDescription, IsTheDocumentsProfileName) {
    pxtest::TempFile temp(pxtest::documentWith(kCmyk, 4, 8, pxtest::cmykProfile()), "desc");
    pxtest::DocumentPtr doc = pxtest::openPath(temp.path());
    ASSERT_TRUE(doc);
    PxDocumentInfo info{};
    info.structSize = sizeof info;
    ASSERT_EQ(pxpsd::describeDocument(*doc, info), RC_SUCCESS);
    EXPECT_STREQ(info.profileName, "Test press CMYK");
    EXPECT_GT(info.profileSize, 0u);
}

// Reading the name meets the engine's allocations too: each refused, alone
// or with every later one, ends in RC_NO_MEMORY with nothing left behind.
TEST(ProfileDescription, EachRefusedAllocationEndsInNoMemory) {
    pxtest::TempFile temp(pxtest::documentWith(kRgb, 3, 8, pxtest::srgbProfile(L"Caf\u00e9 sRGB")), "desc");
    pxtest::DocumentPtr doc = pxtest::openPath(temp.path());
    ASSERT_TRUE(doc);
    char name[64];
    KrnTestReset();
    ASSERT_EQ(pxpsd::readProfileDescription(doc->source(), name, sizeof name), RC_SUCCESS);
    ASSERT_STREQ(name, "Caf\u00e9 sRGB");
    const int64_t allocations = KrnTestCallCount(KRN_TEST_ALLOC);
    ASSERT_GT(allocations, 3);
    for (int64_t n = 1; n <= allocations; ++n) {
        for (int32_t persistent : {0, 1}) {
            SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? " and every later one" : ""));
            const int64_t live = KrnTestLiveAllocations();
            KrnTestReset();
            KrnTestFailAt(KRN_TEST_ALLOC, n, persistent);
            EXPECT_EQ(pxpsd::readProfileDescription(doc->source(), name, sizeof name), RC_NO_MEMORY);
            KrnTestReset();
            EXPECT_EQ(KrnTestLiveAllocations(), live);
        }
    }
}

}  // namespace

namespace {

// The hostile profile files (tests/hostile/profile-*.psd): each loads
// without its profile, with a reason; a malformed one has no name either.
TEST(HostileProfiles, GiveAReason) {
    struct Case {
        const char* file;
        const char* reason;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"profile-truncated.psd", "claims more bytes", ""},
        {"profile-claims-1gib.psd", "claims more bytes", ""},
        {"profile-tag-offset-past-end.psd", "outside", ""},
        {"profile-tag-size-past-end.psd", "outside", ""},
        {"profile-tag-count-huge.psd", "tag table", ""},
        {"profile-rgb-in-cmyk-document.psd", "not a CMYK profile", "sRGB built-in"},
    };
    for (const auto& [file, reason, name] : cases) {
        SCOPED_TRACE(file);
        const std::string path = std::string(PXTEST_SOURCE_DIR) + "/hostile/" + file;
        pxtest::DocumentPtr doc = pxtest::openPath(path);
        ASSERT_TRUE(doc);
        SrgbTransform t;
        EXPECT_EQ(t.create(doc->source(), 8, 8), RC_SUCCESS);
        EXPECT_FALSE(t.active());
        EXPECT_NE(std::string(t.reason()).find(reason), std::string::npos) << t.reason();
        PxDocumentInfo info{};
        info.structSize = sizeof info;
        EXPECT_EQ(pxpsd::describeDocument(*doc, info), RC_SUCCESS);
        EXPECT_STREQ(info.profileName, name);
    }
}

}  // namespace

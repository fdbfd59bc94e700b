#include "color/srgb.h"

#include <px/color_engine.h>
#include <px/kernel.h>
#include <px/results.h>

#include <lcms2.h>

#include "color/profile.h"
#include "psd/layout.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace pxpsd {

namespace {

constexpr uint32_t kSpaceRgb = 0x52474220;       // 'RGB '
constexpr uint32_t kSpaceCmyk = 0x434D594B;      // 'CMYK'
constexpr uint32_t kSpaceGray = 0x47524159;      // 'GRAY'
constexpr uint32_t kPcsXyz = 0x58595A20;         // 'XYZ '
constexpr uint32_t kPcsLab = 0x4C616220;         // 'Lab '
constexpr uint32_t kClassLink = 0x6C696E6B;      // 'link'
constexpr uint32_t kClassAbstract = 0x61627374;  // 'abst'
constexpr uint32_t kClassNamed = 0x6E6D636C;     // 'nmcl'

// Relative colorimetric with black-point compensation: the profile's white
// maps to sRGB's white and its darkest black to sRGB's black, which keeps
// shadow detail that the plain relative intent clips (press profiles print
// no true black), and in-gamut colours stay where they are; a profile's
// perceptual table would move them all, and differs between profile makers.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kBaseFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// Table-based profiles (every CMYK one, and RGB ones other than a matrix
// and curves, which the engine evaluates exactly) go through the engine's
// precalculated grid only as far as Lab, and from there to sRGB here: Lab
// to XYZ, black-point compensation, the sRGB matrix and the clip to its
// gamut per pixel. The grid keeps the profile's own input curves in front
// of it. Measured against the engine's exact path over the stored colours
// of the real CMYK files (a press profile) at 8 bits: a grid that runs all the way to sRGB interpolates
// across the clip at the gamut's edge, up to 24 levels off in saturated
// cyans and greens; one that stops at Lab without the input curves is 4
// off (2 with 33 points a side) in near-white colours, where the ink
// curves are steepest; with them, every sample is within one level at the
// engine's 17 points a side, and the grid is built in about 20 ms.
constexpr uint32_t kLabChunk = 1024;      // pixels of Lab on the stack at a time
constexpr uint32_t kLinearSteps = 65535;  // linear light to sRGB, one table entry a step
constexpr cmsUInt32Number kLabGridFlags = cmsFLAGS_CLUT_PRE_LINEARIZATION;

struct TransformState {
    cmsHTRANSFORM engine = nullptr;  // the whole conversion, or the profile's table to Lab
    bool viaLab = false;
    int32_t inPixelBytes = 0;
    int32_t outBits = 8;
    float matrix[9] = {};  // XYZ to linear sRGB steps, compensation included
    float offset[3] = {};
    KrnBlock<uint16_t> encode;  // linear step to sRGB at outBits
};

struct ModeSpace {
    uint32_t space;
    int32_t channels;
    cmsUInt32Number format8, format16;
};

// CMYK files store 255 (65535) for no ink: the engine's reversed flavour.
bool spaceOfMode(int32_t mode, ModeSpace& out) {
    switch (mode) {
        case kModeRgb: out = {kSpaceRgb, 3, TYPE_RGB_8, TYPE_RGB_16}; return true;
        case kModeCmyk: out = {kSpaceCmyk, 4, TYPE_CMYK_8_REV, TYPE_CMYK_16_REV}; return true;
        case kModeGrayscale: out = {kSpaceGray, 1, TYPE_GRAY_8, TYPE_GRAY_16}; return true;
        default: return false;
    }
}

const char* documentReason(const FileHeader& h, ModeSpace& space) {
    if (h.mode == kModeLab) return "Lab documents keep the module's Lab conversion";
    if (!spaceOfMode(h.mode, space)) return "the colour mode has no profile conversion";
    if (h.depth == 32) return "32-bit documents hold linear light; their profile is not applied";
    return nullptr;
}

const char* profileReason(const EmbeddedProfile& profile, const ModeSpace& space) {
    const uint8_t* p = profile.bytes.get();
    const uint32_t kind = loadU32(p + icc::kDeviceClass);
    if (kind == kClassLink || kind == kClassAbstract || kind == kClassNamed)
        return "the profile does not describe a device's colours";
    const uint32_t pcs = loadU32(p + icc::kConnection);
    if (pcs != kPcsXyz && pcs != kPcsLab) return "the profile's connection space is neither XYZ nor Lab";
    if (profile.colorSpace != space.space) {
        switch (space.space) {
            case kSpaceCmyk: return "the profile is not a CMYK profile, the document is CMYK";
            case kSpaceRgb: return "the profile is not an RGB profile, the document is RGB";
            default: return "the profile is not a grey profile, the document is grey";
        }
    }
    return nullptr;
}

bool invert3(const double m[9], double out[9]) {
    const double det =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (det == 0.0) return false;
    out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return true;
}

// The engine's compensation: per XYZ component an affine map that keeps
// the white and sends the source's black point to the destination's.
void compensation(const cmsCIEXYZ& in, const cmsCIEXYZ& out, double scale[3], double shift[3]) {
    const cmsCIEXYZ* white = cmsD50_XYZ();
    const double w[3] = {white->X, white->Y, white->Z};
    const double b[3] = {in.X, in.Y, in.Z};
    const double o[3] = {out.X, out.Y, out.Z};
    for (int i = 0; i < 3; ++i) {
        const double t = b[i] - w[i];
        scale[i] = t != 0.0 ? (o[i] - w[i]) / t : 1.0;
        shift[i] = t != 0.0 ? -w[i] * (o[i] - b[i]) / t : 0.0;
    }
}

// XYZ to linear sRGB steps: the inverse of sRGB's colorant matrix after
// the compensation; false when the engine's sRGB profile lacks colorants.
bool xyzToLinearSrgb(cmsHPROFILE source, cmsHPROFILE srgb, TransformState& state) {
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    double forward[9];
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, tags[c]));
        if (xyz == nullptr) return false;
        forward[c] = xyz->X;
        forward[3 + c] = xyz->Y;
        forward[6 + c] = xyz->Z;
    }
    double inverse[9];
    if (!invert3(forward, inverse)) return false;
    cmsCIEXYZ blackIn{}, blackOut{};
    cmsDetectBlackPoint(&blackIn, source, kIntent, 0);
    cmsDetectDestinationBlackPoint(&blackOut, srgb, kIntent, 0);
    double scale[3], shift[3];
    compensation(blackIn, blackOut, scale, shift);
    for (int r = 0; r < 3; ++r) {
        double constant = 0.0;
        for (int c = 0; c < 3; ++c) {
            state.matrix[r * 3 + c] = static_cast<float>(inverse[r * 3 + c] * scale[c] * kLinearSteps);
            constant += inverse[r * 3 + c] * shift[c] * kLinearSteps;
        }
        state.offset[r] = static_cast<float>(constant);
    }
    return true;
}

bool buildEncodeTable(TransformState& state) {
    if (!state.encode.allocate(uint64_t{kLinearSteps + 1} * sizeof(uint16_t))) return false;
    const double top = state.outBits == 8 ? 255.0 : 65535.0;
    for (uint32_t i = 0; i <= kLinearSteps; ++i) {
        const double v = static_cast<double>(i) / kLinearSteps;
        const double coded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
        state.encode[i] = static_cast<uint16_t>(std::lround(std::clamp(coded, 0.0, 1.0) * top));
    }
    return true;
}

uint32_t linearStep(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(kLinearSteps)) return kLinearSteps;
    return static_cast<uint32_t>(v + 0.5f);
}

// The engine's 16-bit Lab: L* 0..100 over 0..65535, a* and b* offset by
// 128 in steps of 1/257.
inline float labInverse(float t) {
    constexpr float kEdge = 6.0f / 29.0f;
    return t > kEdge ? t * t * t : 3.0f * kEdge * kEdge * (t - 4.0f / 29.0f);
}

template <typename Out>
void encodeLab(const TransformState& state, const uint16_t* lab, Out* out, uint32_t pixels) {
    const float* m = state.matrix;
    const uint16_t* table = state.encode.get();
    const cmsCIEXYZ* white = cmsD50_XYZ();
    const float wx = static_cast<float>(white->X), wz = static_cast<float>(white->Z);
    for (uint32_t i = 0; i < pixels; ++i, lab += 3, out += 3) {
        const float l = lab[0] * (100.0f / 65535.0f);
        const float a = lab[1] * (1.0f / 257.0f) - 128.0f;
        const float b = lab[2] * (1.0f / 257.0f) - 128.0f;
        const float fy = (l + 16.0f) / 116.0f;
        const float x = wx * labInverse(fy + a / 500.0f);
        const float y = labInverse(fy);
        const float z = wz * labInverse(fy - b / 200.0f);
        out[0] = static_cast<Out>(table[linearStep(m[0] * x + m[1] * y + m[2] * z + state.offset[0])]);
        out[1] = static_cast<Out>(table[linearStep(m[3] * x + m[4] * y + m[5] * z + state.offset[1])]);
        out[2] = static_cast<Out>(table[linearStep(m[6] * x + m[7] * y + m[8] * z + state.offset[2])]);
    }
}

void convertViaLab(const TransformState& state, const uint8_t* in, uint8_t* out, uint32_t pixels) {
    uint16_t lab[kLabChunk * 3];
    const size_t outPixelBytes = state.outBits == 8 ? 3 : 6;
    while (pixels > 0) {
        const uint32_t n = std::min(pixels, kLabChunk);
        cmsDoTransform(state.engine, in, lab, n);
        if (state.outBits == 8) encodeLab(state, lab, out, n);
        else encodeLab(state, lab, reinterpret_cast<uint16_t*>(out), n);
        in += size_t{n} * static_cast<size_t>(state.inPixelBytes);
        out += n * outPixelBytes;
        pixels -= n;
    }
}

// One transform's making in the engine, held in plain handles: the calls
// below run under ClrEngineRun, which may end them part way, so their
// frames own nothing.
struct EngineBuild {
    cmsContext engine;
    const EmbeddedProfile* profile;
    cmsHPROFILE source;
    cmsHPROFILE srgb;
    bool matrixShaper;
    TransformState* state;
    cmsUInt32Number inFormat, outFormat, flags;
    cmsHTRANSFORM transform;
    bool noColorants;  // the engine's sRGB profile lacks its colorants
    bool labMissing;
};

void openProfiles(void* argument) {
    auto* b = static_cast<EngineBuild*>(argument);
    b->source = cmsOpenProfileFromMemTHR(b->engine, b->profile->bytes.get(), b->profile->size);
    if (b->source == nullptr) return;
    b->srgb = cmsCreate_sRGBProfileTHR(b->engine);
    b->matrixShaper = cmsIsMatrixShaper(b->source) != 0;
}

void buildConversion(void* argument) {
    auto* b = static_cast<EngineBuild*>(argument);
    if (!b->state->viaLab) {
        b->transform =
            cmsCreateTransformTHR(b->engine, b->source, b->inFormat, b->srgb, b->outFormat, kIntent, b->flags);
        return;
    }
    if (!xyzToLinearSrgb(b->source, b->srgb, *b->state)) {
        b->noColorants = true;
        return;
    }
    cmsHPROFILE lab = cmsCreateLab4ProfileTHR(b->engine, nullptr);
    if (lab == nullptr) {
        b->labMissing = true;
        return;
    }
    b->transform = cmsCreateTransformTHR(b->engine, b->source, b->inFormat, lab, TYPE_Lab_16, kIntent, kLabGridFlags);
    cmsCloseProfile(lab);
}

void closeBuiltProfiles(EngineBuild& b) {
    if (b.srgb != nullptr) cmsCloseProfile(b.srgb);
    if (b.source != nullptr) cmsCloseProfile(b.source);
}

void destroyState(TransformState* state) {
    if (state == nullptr) return;
    if (state->engine != nullptr) cmsDeleteTransform(state->engine);
    state->~TransformState();
    KrnFree(state);
}

}  // namespace

SrgbTransform::~SrgbTransform() { reset(); }

void SrgbTransform::reset() {
    destroyState(static_cast<TransformState*>(state_));
    state_ = nullptr;
    ClrDeleteEngineContext(context_);
    context_ = nullptr;
    inputChannels_ = 0;
}

int32_t SrgbTransform::create(const DocumentSource& document, int32_t inBits, int32_t outBits, Precision precision) {
    reset();
    reason_ = "";
    if ((inBits != 8 && inBits != 16) || (outBits != 8 && outBits != 16)) return RC_BAD_PARAMETER;
    ModeSpace space{};
    if (const char* why = documentReason(document.header, space); why != nullptr) {
        reason_ = why;
        return RC_SUCCESS;
    }
    EmbeddedProfile profile;
    if (int32_t rc = readEmbeddedProfile(document, profile); rc != RC_SUCCESS) return rc;
    if (!profile.bytes) {
        reason_ = profile.reason;
        return RC_SUCCESS;
    }
    if (const char* why = profileReason(profile, space); why != nullptr) {
        reason_ = why;
        return RC_SUCCESS;
    }

    EngineContext context;
    if (context.get() == nullptr) return RC_NO_MEMORY;
    EngineBuild build{};
    build.engine = static_cast<cmsContext>(context.get());
    build.profile = &profile;
    if (!ClrEngineRun(context.get(), openProfiles, &build)) return RC_NO_MEMORY;
    if (build.source == nullptr) {
        reason_ = "the colour engine cannot read the profile";
        return RC_SUCCESS;
    }
    // After a refusal mid-call the profiles may be half-made: the context
    // alone takes them back.
    ScopeExit closeProfiles([&build] { closeBuiltProfiles(build); });
    if (build.srgb == nullptr) return RC_NO_MEMORY;

    void* storage = KrnAlloc(sizeof(TransformState));
    if (storage == nullptr) return RC_NO_MEMORY;
    TransformState* state = new (storage) TransformState();
    ScopeExit dropState([state] { destroyState(state); });
    state->viaLab = precision == Precision::kOptimised && space.channels > 1 && !build.matrixShaper;
    state->inPixelBytes = space.channels * (inBits / 8);
    state->outBits = outBits;
    if (state->viaLab && !buildEncodeTable(*state)) return RC_NO_MEMORY;

    build.state = state;
    build.inFormat = inBits == 8 ? space.format8 : space.format16;
    build.outFormat = outBits == 8 ? TYPE_RGB_8 : TYPE_RGB_16;
    build.flags = precision == Precision::kExact ? kBaseFlags | cmsFLAGS_NOOPTIMIZE : kBaseFlags;
    if (!ClrEngineRun(context.get(), buildConversion, &build)) {
        closeProfiles.dismiss();
        return RC_NO_MEMORY;
    }
    if (build.noColorants) return RC_FAILURE;
    if (build.labMissing) return RC_NO_MEMORY;
    state->engine = build.transform;
    if (state->engine == nullptr) {
        reason_ = "the colour engine cannot build a conversion from the profile";
        return RC_SUCCESS;
    }
    dropState.dismiss();
    state_ = state;
    context_ = context.release();
    inputChannels_ = space.channels;
    return RC_SUCCESS;
}

int32_t SrgbTransform::convert(const void* in, void* out, uint32_t pixels) const {
    const auto* state = static_cast<const TransformState*>(state_);
    if (state == nullptr || in == nullptr || out == nullptr) return RC_FAILURE;
    if (state->viaLab) convertViaLab(*state, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), pixels);
    else cmsDoTransform(state->engine, in, out, pixels);
    return RC_SUCCESS;
}

}  // namespace pxpsd

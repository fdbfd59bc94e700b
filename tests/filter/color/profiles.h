// Profiles and documents for the profile tests: ICC profiles made with the
// colour engine itself, and small PSD files that embed them.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ext/document.h"
#include "psd_builder.h"
#include "temp_files.h"

namespace pxtest {

inline Bytes saveProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    Bytes bytes;
    if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        cmsSaveProfileToMem(profile, bytes.data(), &size);
    }
    cmsCloseProfile(profile);
    return bytes;
}

inline void setDescription(cmsHPROFILE profile, const std::wstring& text) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetWide(mlu, "en", "US", text.c_str());
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
}

inline Bytes srgbProfile(const std::wstring& description = L"") {
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    if (!description.empty()) setDescription(p, description);
    return saveProfile(p);
}

inline Bytes grayProfile(double gamma) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return saveProfile(p);
}

// A press-like CMYK profile: ink multiplies sRGB's channels down, black
// darkens all three, and full ink stops short of true black (as paper and
// ink do), so that black-point compensation has something to do.
inline int sampleCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* toLab) {
    double rgb[3];
    const double k = in[3] / 65535.0;
    for (int i = 0; i < 3; ++i) rgb[i] = 0.06 + 0.94 * (1.0 - in[i] / 65535.0) * (1.0 - 0.9 * k);
    cmsCIELab lab;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(toLab), rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

inline Bytes cmykProfile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigInputClass);  // its black point: full ink through the table
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, sampleCmyk, toLab, 0);
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag}) cmsWriteTag(p, tag, lut);
    cmsPipelineFree(lut);
    cmsDeleteTransform(toLab);
    setDescription(p, L"Test press CMYK");
    return saveProfile(p);
}

// An RGB profile made of a table (sRGB sampled on a 9-point grid) rather
// than a matrix and curves.
inline int sampleRgb(const cmsUInt16Number in[], cmsUInt16Number out[], void* toLab) {
    double rgb[3];
    for (int i = 0; i < 3; ++i) rgb[i] = in[i] / 65535.0;
    cmsCIELab lab;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(toLab), rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

inline Bytes rgbTableProfile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigInputClass);
    cmsSetColorSpace(p, cmsSigRgbData);
    cmsSetPCS(p, cmsSigLabData);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 3, 3, nullptr);
    cmsStageSampleCLut16bit(clut, sampleRgb, toLab, 0);
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag}) cmsWriteTag(p, tag, lut);
    cmsPipelineFree(lut);
    cmsDeleteTransform(toLab);
    return saveProfile(p);
}

// A one-pixel document of the mode with the profile as resource 1039 (none
// when empty).
inline Bytes documentWith(int16_t mode, int16_t channels, int16_t depth, const Bytes& profile) {
    PsdBuilder b;
    b.mode = mode;
    b.channels = channels;
    b.depth = depth;
    if (!profile.empty()) b.resource(1039, profile);
    b.compression = 0;
    b.rawPlanes(std::vector<Bytes>(static_cast<size_t>(channels), Bytes(depth / 8, 0)));
    return b.build();
}

struct DocumentCloser {
    void operator()(PxDocument* d) const { pxpsd::closeDocument(d); }
};
using DocumentPtr = std::unique_ptr<PxDocument, DocumentCloser>;

inline DocumentPtr openPath(const std::string& path, int32_t* rc = nullptr) {
    PxOpenRequest request{};
    request.structSize = sizeof request;
    request.fileName = path.c_str();
    PxDocument* doc = nullptr;
    const int32_t result = pxpsd::openDocument(request, doc);
    if (rc != nullptr) *rc = result;
    return DocumentPtr(result == RC_SUCCESS ? doc : nullptr);
}

}  // namespace pxtest

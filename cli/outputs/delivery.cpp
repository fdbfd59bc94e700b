#include "outputs/delivery.h"

#include "outputs/pixels.h"
#include "support/callbacks.h"
#include "support/failure.h"

#include <lcms2.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace pxcli {
namespace {

// Native 16-bit samples to big-endian ones, in a loop the compiler turns
// into vector shifts: on the caller's thread this is the delivery's main cost.
void toBigEndian16(const uint8_t* in, uint8_t* out, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        v = static_cast<uint16_t>((v >> 8) | (v << 8));
        std::memcpy(out + 2 * i, &v, 2);
    }
}

struct DeliverySession {
    const ImageShape* shape = nullptr;
    OutputKind kind = OutputKind::Png;
    const std::string* out = nullptr;
    Progress* progress = nullptr;
    std::unique_ptr<RowSink> sink;
    PixelForm form;
    uint32_t width = 0, height = 0, next = 0;
    bool reduce = false;
    std::vector<uint8_t> swapped, reduced;
    std::exception_ptr error;

    static Layout layoutOf(const PxPixelFormat& f, const std::string& source) {
        const bool alpha = f.hasAlpha != 0;
        if (f.channels != f.colorChannels + (alpha ? 1 : 0))
            throw Failure(source,
                          "the module delivered " + std::to_string(f.channels) + " samples for " +
                              std::to_string(f.colorChannels) + " colour channels",
                          RC_FAILURE);
        switch (f.colorChannels) {
            case 1: return alpha ? Layout::GreyAlpha : Layout::Grey;
            case 3: return alpha ? Layout::Rgba : Layout::Rgb;
            case 4:
                if (f.space == PX_SPACE_STORED) return alpha ? Layout::CmykAlpha : Layout::Cmyk;
                break;
            default: break;
        }
        throw Failure(source, "no output form for " + std::to_string(f.colorChannels) + " colour channels",
                      RC_UNSUPPORTED_IMAGE);
    }

    void begin(const PxPixelFormat& f) {
        ImageShape s = *shape;
        form.layout = layoutOf(f, s.source);
        form.sampleBits = f.sampleFormat == PX_SAMPLE_U16 ? 16 : f.sampleFormat == PX_SAMPLE_F32 ? 32 : 8;
        form.deliveredStride = form.keptBytes = form.channels() * form.sampleBits / 8;
        form.targetBpp = form.channels() * form.sampleBits;
        width = f.width;
        height = f.height;
        if (f.rowBytes != form.rowBytes(width))
            throw Failure(s.source,
                          "the module's rows are " + std::to_string(f.rowBytes) + " bytes, not " +
                              std::to_string(form.rowBytes(width)),
                          RC_FAILURE);
        s.width = width;
        s.height = height;
        s.form = form;
        if (reduce && form.sampleBits == 16) s.form.sampleBits = 8;
        sink = makeSink(kind, *out, s, f.rowBytes);
        sink->begin({});
    }

    void take(const PxPixelFormat* f, const void* row, uint32_t index) {
        if (!f || !row) throw Failure(shape->source, "the module delivered no row", RC_FAILURE);
        if (!sink) begin(*f);
        if (index != next || index >= height)
            throw Failure(shape->source, "row " + std::to_string(index) + " arrived out of order", RC_FAILURE);
        const auto* bytes = static_cast<const uint8_t*>(row);
        // The writers take 16-bit samples big-endian, as PNG stores them;
        // null: looks at no sample.
        if (form.sampleBits == 16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && kind != OutputKind::Null) {
            swapped.resize(form.rowBytes(width));
            toBigEndian16(bytes, swapped.data(), swapped.size() / 2);
            bytes = swapped.data();
        }
        if (reduce && form.sampleBits == 16) {
            const size_t samples = size_t(width) * size_t(form.channels());
            reduced.resize(samples);
            reduceTo8(bytes, reduced.data(), samples);
            bytes = reduced.data();
        }
        sink->row(bytes);
        ++next;
        if (progress) progress->update(next);
    }
};

int32_t onRow(void* context, const PxPixelFormat* format, const void* row, uint32_t index) {
    auto& s = *static_cast<DeliverySession*>(context);
    return guardedCallback(s.error, [&] { s.take(format, row, index); });
}

// Why the profile cannot describe this document's colours, or "".
std::string profileProblem(const std::vector<uint8_t>& bytes, int32_t colorMode) {
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context) return "no memory to read it";
    std::string problem;
    cmsHPROFILE profile = cmsOpenProfileFromMemTHR(context, bytes.data(), cmsUInt32Number(bytes.size()));
    if (!profile) {
        problem = "it cannot be read";
    } else {
        const cmsColorSpaceSignature space = cmsGetColorSpace(profile);
        const cmsColorSpaceSignature wanted = colorMode == 4   ? cmsSigCmykData
                                              : colorMode == 1 ? cmsSigGrayData
                                                               : cmsSigRgbData;
        const cmsUInt32Number input = colorMode == 4 ? TYPE_CMYK_8 : colorMode == 1 ? TYPE_GRAY_8 : TYPE_RGB_8;
        if (space != wanted) {
            problem = "it describes another colour space than the document's";
        } else if (cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context)) {
            // Tags are read when a transform is made: a damaged table shows here.
            cmsHTRANSFORM t = cmsCreateTransformTHR(context, profile, input, srgb, TYPE_RGB_8,
                                                    INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
            if (!t) problem = "it is damaged";
            else cmsDeleteTransform(t);
            cmsCloseProfile(srgb);
        }
        cmsCloseProfile(profile);
    }
    cmsDeleteContext(context);
    return problem;
}

}  // namespace

std::vector<uint8_t> profileFor(const FilterModule& module, PxDocument* document, const PxDocumentInfo& doc,
                                ColourPlan& plan, const std::string& name) {
    if (plan.color != PX_COLOR_SRGB && !plan.carryProfile) return {};
    std::vector<uint8_t> bytes = embeddedProfile(module, document);
    const std::string problem =
        bytes.empty() ? std::string("the module does not give it") : profileProblem(bytes, doc.colorMode);
    if (problem.empty()) return plan.carryProfile ? bytes : std::vector<uint8_t>{};
    if (!name.empty())
        std::fprintf(stderr, "pxpsd: %s: the embedded profile cannot be used (%s); %s\n", name.c_str(), problem.c_str(),
                     plan.color == PX_COLOR_SRGB ? "loaded without conversion" : "not carried");
    plan.color = PX_COLOR_DEFAULT;
    plan.carryProfile = false;
    return {};
}

DeliveryOutcome deliverPixels(const FilterModule& module, PxDocument* document, const Delivery& ask, OutputKind kind,
                              const std::string& out, const ImageShape& shape, Progress* progress) {
    DeliveryOutcome outcome;
    if (!document || !module.extensions().loadPixels) {
        outcome.result = RC_UNSUPPORTED_IMAGE;
        return outcome;
    }
    DeliverySession session;
    session.shape = &shape;
    session.kind = kind;
    session.out = &out;
    session.progress = progress;
    session.reduce = ask.reduceTo8;
    PxPixelRequest request{};
    request.structSize = sizeof request;
    request.source = ask.source;
    request.layerIndex = ask.layerIndex;
    request.sampleFormat = ask.sampleFormat;
    request.space = ask.space;
    request.color = ask.color;
    request.flags = ask.flags;
    request.rowCallback = onRow;
    request.context = &session;
    request.format.structSize = sizeof request.format;
    outcome.result = module.extensions().loadPixels(document, &request);
    if (session.error) std::rethrow_exception(session.error);
    outcome.rows = session.next;
    outcome.height = session.sink ? session.height : request.format.height;
    if (outcome.result == RC_SUCCESS) {
        if (!session.sink) {
            // A source without rows: nothing to write but the writer's refusal.
            session.begin(request.format);
        }
        if (session.next != session.height)
            throw Failure(shape.source,
                          "the module delivered " + std::to_string(session.next) + " of " +
                              std::to_string(session.height) + " rows",
                          RC_FAILURE);
        session.sink->finish();
    }
    return outcome;
}

std::vector<uint8_t> embeddedProfile(const FilterModule& module, PxDocument* document) {
    const auto get = module.extensions().getProfile;
    uint32_t size = 0;
    if (!document || !get || get(document, nullptr, 0, &size) != RC_SUCCESS || size == 0) return {};
    std::vector<uint8_t> bytes(size);
    uint32_t again = 0;
    if (get(document, bytes.data(), size, &again) != RC_SUCCESS || again != size) return {};
    return bytes;
}

std::optional<PxLayerDescription> describeLayer(const FilterModule& module, PxDocument* document, int32_t index) {
    if (!document || !module.extensions().describeLayer) return std::nullopt;
    PxLayerDescription d{};
    d.structSize = sizeof d;
    if (module.extensions().describeLayer(document, index, &d) != RC_SUCCESS) return std::nullopt;
    d.name[sizeof d.name - 1] = 0;
    return d;
}

std::vector<std::string> panelNames(const std::vector<PxLayerDescription>& records) {
    std::vector<std::string> names;
    int layers = 0, groups = 0;
    for (const PxLayerDescription& d : records) {
        const bool group = d.kind == PX_LAYER_GROUP, marker = d.kind == PX_LAYER_GROUP_END;
        if (group) ++groups;
        else if (!marker) ++layers;
        if (d.name[0] != 0) names.emplace_back(d.name);
        else if (marker) names.emplace_back("</Layer group>");
        else names.push_back((group ? "Group " : "Layer ") + std::to_string(group ? groups : layers));
    }
    return names;
}

const char* layerKindName(int32_t kind) {
    switch (kind) {
        case PX_LAYER_PIXEL: return "pixel";
        case PX_LAYER_GROUP: return "group";
        case PX_LAYER_GROUP_END: return "group end";
        case PX_LAYER_ADJUSTMENT: return "adjustment";
        case PX_LAYER_FILL: return "fill";
        case PX_LAYER_SHAPE: return "shape";
        case PX_LAYER_TYPE: return "type";
        case PX_LAYER_SMART_OBJECT: return "smart object";
        default: return "unknown";
    }
}

Delivery samplesFor(OutputKind kind, int32_t documentDepth, bool depth8) {
    Delivery d;
    if (kind == OutputKind::Pfm || kind == OutputKind::Exr) d.sampleFormat = PX_SAMPLE_F32;
    else if (documentDepth <= 8) d.sampleFormat = PX_SAMPLE_U8;
    else {
        d.sampleFormat = PX_SAMPLE_U16;
        d.reduceTo8 = depth8 || kind == OutputKind::Jpeg;
    }
    return d;
}

bool keepsAlpha(OutputKind kind) {
    return kind == OutputKind::Png || kind == OutputKind::Tiff || kind == OutputKind::Pam || kind == OutputKind::Exr;
}

ColourPlan planColour(const FilterModule& module, const PxDocumentInfo& doc, OutputKind kind, const ColourChoice& c) {
    ColourPlan p;
    const bool profiled = doc.profileSize > 0;
    const bool cmyk = doc.colorMode == 4;
    const bool rgbOrGrey = doc.colorMode == 1 || doc.colorMode == 3;
    if (cmyk && kind == OutputKind::Tiff) {
        // TIFF keeps the inks, and the profile that gives them meaning.
        p.space = PX_SPACE_STORED;
        p.carryProfile = profiled;
        return p;
    }
    const bool convert = profiled && ((cmyk && !c.noIcc) || (rgbOrGrey && c.toSrgb));
    if (rgbOrGrey && profiled && !c.toSrgb) p.carryProfile = true;
    if (!convert) return p;
    if (!(module.capabilities() & PX_CAN_PROFILES)) {
        p.unavailable = "this module does not convert through embedded profiles";
        p.carryProfile = rgbOrGrey;
        return p;
    }
    p.color = PX_COLOR_SRGB;
    return p;
}

}  // namespace pxcli

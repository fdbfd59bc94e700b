// The embedded-profile path on arbitrary profiles: a one-pixel document of
// the chosen mode carries the input as resource 1039; it is described (the
// profile's name) and converted to sRGB. A result outside RC_SUCCESS (the
// only one a profile may cause: a bad one is reported, not failed), an
// inactive transform without a reason, a name that is not NUL-terminated
// within its field, or any block or handle left behind, aborts.
//
// Control byte, then the profile: bits 0-1 the mode (grey, RGB, CMYK, Lab),
// bit 2 16-bit input samples, bit 3 16-bit output, bit 4 the exact path.
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include "fuzz_input.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "color/srgb.h"
#include "ext/document.h"

namespace {

void putU16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void putU32(std::vector<uint8_t>& b, uint32_t v) {
    putU16(b, v >> 16);
    putU16(b, v & 0xFFFF);
}

std::vector<uint8_t> documentWith(int mode, const uint8_t* profile, size_t size) {
    static const int kModes[4] = {1, 3, 4, 9};
    static const int kChannels[4] = {1, 3, 4, 3};
    const int channels = kChannels[mode];
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
    putU16(b, 1);
    b.insert(b.end(), 6, 0);
    putU16(b, static_cast<uint32_t>(channels));
    putU32(b, 1);
    putU32(b, 1);
    putU16(b, 8);
    putU16(b, static_cast<uint32_t>(kModes[mode]));
    putU32(b, 0);
    const size_t block = 12 + size + (size & 1);
    putU32(b, static_cast<uint32_t>(block));
    b.insert(b.end(), {'8', 'B', 'I', 'M'});
    putU16(b, 1039);
    putU16(b, 0);
    putU32(b, static_cast<uint32_t>(size));
    b.insert(b.end(), profile, profile + size);
    if (size & 1) b.push_back(0);
    putU32(b, 0);
    putU16(b, 0);
    b.insert(b.end(), static_cast<size_t>(channels), 0x80);
    return b;
}

// 64 pixels of the widest form (four 16-bit samples in, three out).
void convertSome(const pxpsd::SrgbTransform& t) {
    uint16_t in[64 * 4];
    for (int i = 0; i < 64 * 4; ++i) in[i] = static_cast<uint16_t>(i * 1031u);
    uint16_t out[64 * 3];
    if (t.convert(in, out, 64) != RC_SUCCESS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> file = documentWith(control & 3, data + 1, size - 1);
    pxfuzz::storeInput(file.data(), file.size());
    const int64_t live = KrnTestLiveAllocations();
    {
        PxOpenRequest request{};
        request.structSize = sizeof request;
        request.fileName = pxfuzz::inputPath();
        PxDocument* document = nullptr;
        if (pxpsd::openDocument(request, document) != RC_SUCCESS) std::abort();
        PxDocumentInfo info;
        std::memset(static_cast<void*>(&info), 0xA5, sizeof info);
        info.structSize = sizeof info;
        if (pxpsd::describeDocument(*document, info) != RC_SUCCESS) std::abort();
        if (std::memchr(info.profileName, 0, sizeof info.profileName) == nullptr) std::abort();
        {
            const bool wideIn = control & 4, wideOut = control & 8;
            pxpsd::SrgbTransform t;
            const auto precision =
                control & 16 ? pxpsd::SrgbTransform::Precision::kExact : pxpsd::SrgbTransform::Precision::kOptimised;
            if (t.create(document->source(), wideIn ? 16 : 8, wideOut ? 16 : 8, precision) != RC_SUCCESS) std::abort();
            if (t.active()) convertSome(t);
            else if (t.reason()[0] == '\0') std::abort();
        }
        pxpsd::closeDocument(document);
    }
    if (KrnTestLiveAllocations() != live) std::abort();
    if (KrnTestOpenFiles() != 0) std::abort();
    return 0;
}

#include "color/profile.h"

#include <px/color_engine.h>
#include <px/kernel.h>
#include <px/results.h>

#include <lcms2.h>

#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr uint32_t kProfileSignature = 0x61637370;  // 'acsp'
constexpr uint32_t kTableStart = icc::kTagCount + 4;

// Reads the profile's header from the resource: its own length must lie
// within the resource (a profile may be followed by padding, never cut).
int32_t readDeclaredSize(FileReader& in, const ResourceSpan& span, uint32_t& size, const char*& reason) {
    size = 0;
    if (span.size < static_cast<int64_t>(kTableStart)) {
        reason = "the profile is shorter than its header";
        return RC_SUCCESS;
    }
    uint8_t head[4];
    if (int32_t rc = seekTo(in, span.position); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.read(head, sizeof head); rc != RC_SUCCESS) return rc;
    const uint32_t declared = loadU32(head + icc::kSize);
    if (declared < kTableStart) {
        reason = "the profile's length is shorter than its header";
        return RC_SUCCESS;
    }
    if (declared > span.size) {
        reason = "the profile claims more bytes than its resource holds";
        return RC_SUCCESS;
    }
    KrnLimits limits{};
    KrnGetLimits(&limits);
    if (declared > limits.maxAllocation) {
        reason = "the profile is larger than the kernel's allocation limit";
        return RC_SUCCESS;
    }
    size = declared;
    return RC_SUCCESS;
}

// The profile's last byte is read before its whole length is allocated, so
// that a resource claiming more than the file holds costs nothing.
int32_t readBytes(FileReader& in, const ResourceSpan& span, EmbeddedProfile& profile) {
    uint8_t last = 0;
    if (int32_t rc = seekTo(in, span.position + profile.size - 1); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU8(last); rc != RC_SUCCESS) return rc;
    if (!profile.bytes.allocate(profile.size)) return RC_NO_MEMORY;
    if (int32_t rc = seekTo(in, span.position); rc != RC_SUCCESS) return rc;
    return in.read(profile.bytes.get(), profile.size);
}

void appendUtf8(char32_t c, char* out, size_t capacity, size_t& used) {
    char bytes[4];
    size_t n = 0;
    if (c < 0x80) {
        bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (used + n + 1 > capacity) return;
    for (size_t i = 0; i < n; ++i) out[used++] = bytes[i];
}

// The engine widens the 7-bit text of older profiles through a signed char,
// so a byte above 127 arrives negative: taken back as Latin-1. Anything that
// is no character becomes U+FFFD.
char32_t characterOf(wchar_t w) {
    int64_t c = static_cast<int64_t>(w);
    if (c < 0 && c >= -128) c += 256;
    if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
    return static_cast<char32_t>(c);
}

// Stops at the first NUL or the first character that does not fit.
void encodeDescription(const wchar_t* text, size_t length, char* out, size_t capacity) {
    size_t used = 0;
    for (size_t i = 0; i < length && text[i] != 0; ++i) {
        const size_t before = used;
        appendUtf8(characterOf(text[i]), out, capacity, used);
        if (used == before) break;
    }
    out[used] = '\0';
}

// The description's reading in the engine, in plain handles: it runs under
// ClrEngineRun, which may end it part way.
struct DescriptionRead {
    cmsContext engine;
    const EmbeddedProfile* profile;
    cmsHPROFILE handle;
    const cmsMLU* text;
    cmsUInt32Number bytes;
};

void readDescriptionTag(void* argument) {
    auto* r = static_cast<DescriptionRead*>(argument);
    r->handle = cmsOpenProfileFromMemTHR(r->engine, r->profile->bytes.get(), r->profile->size);
    if (r->handle == nullptr) return;
    r->text = static_cast<const cmsMLU*>(cmsReadTag(r->handle, cmsSigProfileDescriptionTag));
    if (r->text != nullptr) r->bytes = cmsMLUgetWide(r->text, "en", "US", nullptr, 0);
}

int32_t describeFromEngine(const EmbeddedProfile& profile, char* out, size_t capacity) {
    EngineContext context;
    if (context.get() == nullptr) return RC_NO_MEMORY;
    DescriptionRead read{static_cast<cmsContext>(context.get()), &profile, nullptr, nullptr, 0};
    if (!ClrEngineRun(context.get(), readDescriptionTag, &read)) return RC_NO_MEMORY;
    if (read.handle == nullptr) return RC_SUCCESS;
    ScopeExit closeProfile([&read] { cmsCloseProfile(read.handle); });
    if (read.bytes < sizeof(wchar_t)) return RC_SUCCESS;
    KrnBlock<wchar_t> text;
    if (!text.allocate(read.bytes)) return RC_NO_MEMORY;
    cmsMLUgetWide(read.text, "en", "US", text.get(), read.bytes);
    encodeDescription(text.get(), read.bytes / sizeof(wchar_t), out, capacity);
    return RC_SUCCESS;
}

}  // namespace

EngineContext::EngineContext() : context_(ClrCreateEngineContext()) {}
EngineContext::~EngineContext() { ClrDeleteEngineContext(context_); }

void* EngineContext::release() {
    void* context = context_;
    context_ = nullptr;
    return context;
}

const char* checkProfileLayout(const uint8_t* data, uint32_t size) {
    if (size < kTableStart) return "the profile is shorter than its header";
    if (loadU32(data + icc::kSignature) != kProfileSignature) return "the profile lacks its signature";
    const uint64_t count = loadU32(data + icc::kTagCount);
    const uint64_t tableEnd = kTableStart + count * icc::kTagEntrySize;
    if (tableEnd > size) return "the profile's tag table runs past its end";
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + kTableStart + i * icc::kTagEntrySize;
        const uint64_t offset = loadU32(entry + 4);
        const uint64_t length = loadU32(entry + 8);
        if (offset < tableEnd || offset + length > size) return "a tag of the profile lies outside it";
    }
    return nullptr;
}

int32_t readEmbeddedProfile(const DocumentSource& document, EmbeddedProfile& profile) {
    profile.bytes.reset();
    profile.size = 0;
    profile.colorSpace = 0;
    const ResourceSpan& span = document.resources->iccProfile;
    if (!span.present() || span.size == 0) {
        profile.reason = "the document has no embedded profile";
        return RC_SUCCESS;
    }
    FileReader in(document.file, document.header.version);
    if (int32_t rc = readDeclaredSize(in, span, profile.size, profile.reason); rc != RC_SUCCESS) return rc;
    if (profile.size == 0) return RC_SUCCESS;
    if (int32_t rc = readBytes(in, span, profile); rc != RC_SUCCESS) {
        profile.bytes.reset();
        return rc;
    }
    if (const char* fault = checkProfileLayout(profile.bytes.get(), profile.size); fault != nullptr) {
        profile.bytes.reset();
        profile.reason = fault;
        return RC_SUCCESS;
    }
    profile.colorSpace = loadU32(profile.bytes.get() + icc::kColorSpace);
    return RC_SUCCESS;
}

int32_t readProfileDescription(const DocumentSource& document, char* out, size_t capacity) {
    if (capacity == 0) return RC_SUCCESS;
    out[0] = '\0';
    EmbeddedProfile profile;
    if (int32_t rc = readEmbeddedProfile(document, profile); rc != RC_SUCCESS) return rc;
    if (!profile.bytes) return RC_SUCCESS;
    return describeFromEngine(profile, out, capacity);
}

}  // namespace pxpsd

// The document's embedded ICC profile as outside input: read within the
// resource's length and the kernel's limits, its header and tag table
// checked before the colour engine sees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/guards.h"
#include "psd/source.h"

namespace pxpsd {

namespace icc {
inline constexpr uint32_t kHeaderSize = 128;
inline constexpr uint32_t kSize = 0;                     // u32: the profile's own length
inline constexpr uint32_t kDeviceClass = 12;             // 'mntr', 'prtr', 'scnr', 'spac', ...
inline constexpr uint32_t kColorSpace = 16;              // 'RGB ', 'CMYK', 'GRAY', 'Lab ', ...
inline constexpr uint32_t kConnection = 20;              // 'XYZ ' or 'Lab '
inline constexpr uint32_t kSignature = 36;               // 'acsp'
inline constexpr uint32_t kTagCount = 128;               // u32, then 12 bytes a tag:
inline constexpr uint32_t kTagEntrySize = 12;            // signature, offset, size
inline constexpr uint32_t kDescriptionTag = 0x64657363;  // 'desc'
}  // namespace icc

struct EmbeddedProfile {
    KrnBlock<uint8_t> bytes;  // empty when the profile cannot be used
    uint32_t size = 0;        // the profile's own length, within the resource
    uint32_t colorSpace = 0;  // header signature
    const char* reason = "";  // why bytes is empty
};

// RC_SUCCESS with the checked bytes, or with none and a reason when there is
// no profile or it is unusable; RC_READ_FAILED / RC_NO_MEMORY otherwise.
int32_t readEmbeddedProfile(const DocumentSource& document, EmbeddedProfile& profile);

// nullptr when the header and tag table are sound for `size` bytes; else why not.
const char* checkProfileLayout(const uint8_t* data, uint32_t size);

// The profile's description tag as UTF-8, cut at a character boundary to
// fit `capacity` (NUL included); "" when there is no usable profile or tag.
int32_t readProfileDescription(const DocumentSource& document, char* out, size_t capacity);

// A colour engine context drawing on the kernel's memory.
class EngineContext {
public:
    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;
    void* get() const { return context_; }
    void* release();

private:
    void* context_;
};

}  // namespace pxpsd

#include "color/srgb.h"

#include <px/results.h>

namespace pxpsd {

// Until profiles are read, no document has a usable one.
SrgbTransform::~SrgbTransform() = default;

int32_t SrgbTransform::create(PxDocument&, int32_t, int32_t) {
    state_ = nullptr;
    reason_ = "";
    return RC_SUCCESS;
}

int32_t SrgbTransform::convert(const void*, void*, uint32_t) const { return RC_FAILURE; }

}  // namespace pxpsd

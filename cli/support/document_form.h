// The few facts of a document's header the command chooses its forms and
// words its messages by. The module's description (pxDescribeDocument) is
// the judge; the command looks at the file's own first bytes only when the
// module describes no document there, to say why it was refused and to keep
// the form of a file that only the classic entry points read.
#pragma once

#include <px/extension.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pxcli {

// The colour-mode codes PxDocumentInfo.colorMode reports, as the file
// stores them.
namespace colour_mode {
inline constexpr int32_t kBitmap = 0;
inline constexpr int32_t kGrey = 1;
inline constexpr int32_t kIndexed = 2;
inline constexpr int32_t kRgb = 3;
inline constexpr int32_t kCmyk = 4;
inline constexpr int32_t kMultichannel = 7;
inline constexpr int32_t kDuotone = 8;
inline constexpr int32_t kLab = 9;
}  // namespace colour_mode

struct DocumentForm {
    int32_t version = 0;   // 1 (PSD) or 2 (PSB)
    int32_t mode = 0;      // colour_mode::*
    int32_t depth = 0;     // bits a sample, signed as stored
    int32_t channels = 0;  // the header's count, signed as stored
};

// The form of the described document, else the form its header gives;
// throws Failure (RC_READ_FAILED) when the file is shorter than a header.
DocumentForm documentForm(const std::optional<PxDocumentInfo>& described, const std::string& path);

// "bitmap", "grey", "RGB", ...; null for a code of no colour mode.
const char* knownModeName(int32_t mode);
// As knownModeName, "colour mode N" for another code.
std::string modeName(int32_t mode);

// Why the module refused a file, in words its header allows (not a PSD
// file, a version-2 file, 32-bit samples, its mode and depth), else the
// result code's text.
std::string refusalText(const std::string& path, int32_t code);

}  // namespace pxcli

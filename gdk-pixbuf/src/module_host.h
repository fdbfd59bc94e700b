// The PSD module as the loader takes it: loaded once through the kernel for
// the life of the process (gdk-pixbuf never unloads its loaders, and decodes
// may run on several threads), with its extension entry points.
#pragma once

#include <px/kernel.h>

#include <cstdint>
#include <string>

namespace pxpixbuf {

struct ModuleHost {
    KrnFilterExtensions extensions{};
    uint32_t capabilities = 0;
};

// The loaded module, or null with *problem saying why it is not there.
const ModuleHost* moduleHost(std::string* problem);

// Why the module's last call on this thread refused, in its own words, or
// the result code's text when it gave none.
std::string refusalText(const ModuleHost& host, int32_t result);

}  // namespace pxpixbuf

// An open document as its readers see it: the file, its header and where
// its resources lie. The extension's adapter owns the document (the open
// file, the tree read once) and hands its readers this view of it, so that
// load, layers, render and colour depend on the format, not on the
// extension interface.
#pragma once

#include <cstdint>

#include "psd/layout.h"
#include "psd/resources.h"

namespace pxpsd {

struct DocumentSource {
    int32_t file = -1;               // a kernel handle, open for the document's life
    const char* fileName = nullptr;  // for workers that read the file through handles of their own
    FileHeader header{};
    int64_t resourcesPos = 0;                // the image resources' 4-byte length
    const ResourceMap* resources = nullptr;  // never null in a source made from a document
    int32_t threads = 1;                     // workers the document's loads may use
};

}  // namespace pxpsd

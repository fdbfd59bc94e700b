// An open document of the extension interface: the file, its header and
// the facts that opening found, shared by the describe, load and render
// operations.
#pragma once

#include <px/extension.h>

#include <cstdint>

#include "base/guards.h"
#include "psd/layout.h"
#include "psd/resources.h"
#include "psd/source.h"
#include "psd/tree.h"

struct PxDocument {
    pxpsd::KrnFileGuard file;
    pxpsd::KrnBlock<char> fileName;  // NUL-terminated copy of the open name
    pxpsd::FileHeader header{};
    int32_t threads = 1;       // workers this document's loads may use
    int64_t resourcesPos = 0;  // the image resources' 4-byte length
    pxpsd::ResourceMap resources;
    pxpsd::LayerTree layerTree;  // read on first use (treeRead), with treeResult
    bool treeRead = false;
    int32_t treeResult = 0;

    // The view of the document its readers take.
    pxpsd::DocumentSource source() const {
        return {file.get(), fileName.get(), header, resourcesPos, &resources, threads};
    }
};

namespace pxpsd {

int32_t openDocument(const PxOpenRequest& request, PxDocument*& document);
void closeDocument(PxDocument* document);

// Fills every field of `info` (a full local record) it knows.
int32_t describeDocument(PxDocument& document, PxDocumentInfo& info);
int32_t describeSource(const DocumentSource& document, PxDocumentInfo& info);
int32_t describeLayer(PxDocument& document, int32_t index, PxLayerDescription& layer);
int32_t copyProfile(PxDocument& document, void* buffer, uint32_t capacity, uint32_t& size);
// Delivers the rows `request` asks for; `request.format` is filled before
// the first row.
int32_t loadPixels(PxDocument& document, PxPixelRequest& request);
// The document's layer tree, read on first use; a failure to read it is
// kept and given again.
int32_t documentTree(PxDocument& document, const LayerTree*& tree);

}  // namespace pxpsd

// Renders a document through the module's extension entry points and
// writes the rows: a header line "W H CHANNELS BYTES" then the samples
// (8-bit, or native floats with "f32"), colour in the document's stored
// space followed by alpha.
// Used by the render scorer (tests/scripts/render_score.py) and the
// render benchmark; exit 0 on success, 1 with the result name otherwise.
#include <px/extension.h>
#include <px/kernel.h>

#include <cstdio>
#include <cstring>

namespace {

struct Output {
    FILE* file = nullptr;
    bool headerWritten = false;
};

int32_t onRow(void* context, const PxPixelFormat* format, const void* row, uint32_t) {
    Output& out = *static_cast<Output*>(context);
    if (out.file == nullptr) return RC_SUCCESS;
    if (!out.headerWritten) {
        std::fprintf(out.file, "%u %u %d %d\n", format->width, format->height, format->channels,
                     format->sampleFormat == PX_SAMPLE_F32 ? 4 : 1);
        out.headerWritten = true;
    }
    return std::fwrite(row, 1, format->rowBytes, out.file) == format->rowBytes ? RC_SUCCESS : RC_WRITE_FAILED;
}

}  // namespace

// One line per record: index, kind, visible, parent, name.
int32_t printTree(const KrnFilterExtensions& ext, PxDocument* document) {
    for (int32_t i = 0;; ++i) {
        PxLayerDescription layer{};
        layer.structSize = sizeof layer;
        const int32_t rc = ext.describeLayer(document, i, &layer);
        if (rc == RC_LAYER_INDEX) return RC_SUCCESS;
        if (rc != RC_SUCCESS) return rc;
        std::printf("%d\t%d\t%d\t%d\t%s\n", layer.index, layer.kind, layer.visible, layer.parent, layer.name);
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE.psd OUT|null: [f32]\n       %s FILE.psd tree:\n", argv[0], argv[0]);
        return 2;
    }
    KrnFilterModule module;
    if (KrnLoadFilterModule(nullptr, &module) != RC_SUCCESS) return 1;
    KrnFilterExtensions ext;
    std::memset(&ext, 0, sizeof ext);
    ext.structSize = sizeof ext;
    if (KrnResolveFilterExtensions(&module, &ext) != RC_SUCCESS || ext.openDocument == nullptr) return 1;
    PxOpenRequest open{};
    open.structSize = sizeof open;
    open.fileName = argv[1];
    PxDocument* document = nullptr;
    int32_t rc = ext.openDocument(&open, &document);
    Output out;
    if (rc == RC_SUCCESS && std::strcmp(argv[2], "tree:") == 0) {
        rc = printTree(ext, document);
    } else if (rc == RC_SUCCESS) {
        const bool toNull = std::strcmp(argv[2], "null:") == 0;
        out.file = toNull ? nullptr : std::fopen(argv[2], "wb");
        PxPixelRequest request{};
        request.structSize = sizeof request;
        request.source = PX_SOURCE_RENDER;
        request.sampleFormat = PX_SAMPLE_U8;
        const bool f32 = argc > 3 && std::strcmp(argv[3], "f32") == 0;
        request.sampleFormat = f32 ? PX_SAMPLE_F32 : PX_SAMPLE_U8;
        request.space = PX_SPACE_STORED;
        request.flags = PX_PIXELS_ALPHA;
        request.rowCallback = onRow;
        request.context = &out;
        request.format.structSize = sizeof request.format;
        rc = ext.loadPixels(document, &request);
        if (out.file != nullptr) std::fclose(out.file);
    }
    ext.closeDocument(document);
    KrnUnloadFilterModule(&module);
    if (rc != RC_SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", argv[1], pxResultName(rc));
        return 1;
    }
    return 0;
}

// A save host for the robustness tests: owns its source bitmap and its layer
// list, answers the three save callbacks, and checks what a host can see of
// a save (rows asked for in order and each once per channel, the release
// callback called once, every block and file given back).
#pragma once

#include <px/filter.h>
#include <px/kernel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "robust_harness.h"

namespace robust {

struct SaveLayer {
    int32_t width = 1, height = 1;
    int32_t left = 0, top = 0;
    bool transparency = false;  // give it a transparency bitmap of its own size
    std::string name;           // UTF-8, converted for the LayerInfo
    uint8_t opacity = 255;
};

struct SaveSubject {
    std::string name;
    int32_t width = 1, height = 1;
    int32_t bitsPerPixel = 24;  // of the source bitmap and of the save
    int kind = 0;               // 8 bits: 0 grey palette, 1 colour palette
    int32_t orientation = 1;
    std::vector<SaveLayer> layers;
};

// The host's bitmaps and records for one subject, built once and reused by
// every save of it (they are not counted in a save's balance).
class SaveHost {
public:
    explicit SaveHost(const SaveSubject& subject);
    ~SaveHost();
    SaveHost(const SaveHost&) = delete;
    SaveHost& operator=(const SaveHost&) = delete;

    // fltSave to path; the outcome's rows are the row callbacks made.
    Outcome save(const std::string& path);
    // The written file read back with fltInfo: "" when it describes the
    // subject (size, layer count), else what differs.
    std::string readBack(const std::string& path) const;

    // Callback state, public for the callbacks.
    struct Call {
        int32_t prepareCalls = 0, releaseCalls = 0, rows = 0;
        int32_t expectedChannel = 0, expectedRow = 0;
        std::string problem;
    } call;
    BitmapHandle source{};
    std::vector<uint8_t> rowBuffer;
    SavePalette palette{};
    int32_t channels = 1;

    int32_t firstRow() const;
    int32_t nextRow(int32_t y) const;

private:
    SaveSubject subject_;
    KrnBitmapList* list_ = nullptr;
    std::vector<BitmapHandle> transparencies_;
    std::vector<LayerInfo> infos_;
};

}  // namespace robust

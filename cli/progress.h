// A progress bar on stderr, redrawn only when the shown percentage changes.
#pragma once

#include <cstdint>
#include <string>

namespace pxcli {

class Progress {
public:
    Progress(bool enabled, std::string label, uint64_t total);
    ~Progress();
    void update(uint64_t done);
    // Draws 100% and ends the line.
    void finish();

private:
    void draw(int percent);
    bool enabled_;
    std::string label_;
    uint64_t total_;
    int shown_ = -1;
    bool open_ = false;
};

}  // namespace pxcli

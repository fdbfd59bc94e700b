#include "progress.h"

#include <cstdio>

namespace pxcli {

namespace {
constexpr int kBarWidth = 40;
}

Progress::Progress(bool enabled, std::string label, uint64_t total)
    : enabled_(enabled), label_(std::move(label)), total_(total) {
    if (enabled_) draw(0);
}

Progress::~Progress() {
    // Left open by a failure: end the line so the message starts on its own.
    if (open_) std::fputc('\n', stderr);
}

void Progress::update(uint64_t done) {
    if (!enabled_ || total_ == 0) return;
    int percent = static_cast<int>(done * 100 / total_);
    if (percent != shown_) draw(percent);
}

void Progress::finish() {
    if (!enabled_) return;
    if (shown_ != 100) draw(100);
    std::fputc('\n', stderr);
    open_ = false;
}

void Progress::draw(int percent) {
    shown_ = percent;
    int filled = percent * kBarWidth / 100;
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = 0;
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar, percent);
    std::fflush(stderr);
    open_ = true;
}

}  // namespace pxcli

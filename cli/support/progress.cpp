#include "support/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pxcli {

namespace {

constexpr int kMaxBar = 40;
// The bar whose line is open on the terminal, if any.
Progress* gOpen = nullptr;
bool* gOpenFlag = nullptr;

int terminalColumns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    int n = columns ? std::atoi(columns) : 0;
    return n > 0 ? n : 80;
}

}  // namespace

Progress::Progress(bool wanted, std::string label, uint64_t total)
    : enabled_(wanted && isatty(STDERR_FILENO)), label_(std::move(label)), total_(total) {
    if (!enabled_) return;
    columns_ = terminalColumns();
    draw(0);
}

Progress::~Progress() {
    // Left open by a failure: end the line so the message starts on its own.
    if (open_) std::fputc('\n', stderr);
    if (gOpen == this) gOpen = nullptr, gOpenFlag = nullptr;
}

void breakProgressLine() {
    if (!gOpen || !gOpenFlag || !*gOpenFlag) return;
    std::fputc('\n', stderr);
    *gOpenFlag = false;
}

void Progress::update(uint64_t done) {
    if (!enabled_ || total_ == 0) return;
    int percent = static_cast<int>(std::min<uint64_t>(done, total_) * 100 / total_);
    if (percent != shown_) draw(percent);
}

void Progress::finish() {
    if (!enabled_) return;
    if (shown_ != 100) draw(100);
    std::fputc('\n', stderr);
    open_ = false;
    if (gOpen == this) gOpen = nullptr, gOpenFlag = nullptr;
}

void Progress::restart(std::string label, uint64_t total) {
    label_ = std::move(label);
    total_ = total;
    shown_ = -1;
    if (enabled_) draw(0);
}

void Progress::draw(int percent) {
    shown_ = percent;
    // One column is left free: a line that fills the last column wraps on
    // some terminals, and the carriage return then redraws on a new line.
    const int room = columns_ - 1;
    const int fixed = 8;  // " [" "] " "100%"
    constexpr int kMinBar = 10;
    // The label keeps what room it needs; the bar gives way down to its
    // least, then the label is cut.
    int bar = std::clamp(room - fixed - int(label_.size()), std::min(kMinBar, std::max(0, room - fixed)), kMaxBar);
    int labelRoom = std::max(0, room - fixed - bar);
    std::string label = label_;
    if (int(label.size()) > labelRoom) {
        // The end of a path says more than its start.
        label = labelRoom > 3 ? "..." + label.substr(label.size() - size_t(labelRoom - 3)) : "";
    }
    const int filled = percent * bar / 100;
    std::string line = "\r" + label + " [";
    line.append(size_t(filled), '#');
    line.append(size_t(bar - filled), '.');
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%", percent);
    line += tail;
    // Clear what a longer earlier label left.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    open_ = true;
    gOpen = this;
    gOpenFlag = &open_;
}

}  // namespace pxcli

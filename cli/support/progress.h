// A progress bar on stderr, drawn only when stderr is a terminal (a log or
// a pipe gets nothing), fitted to the terminal's width and redrawn only
// when what it shows changes.
#pragma once

#include <cstdint>
#include <string>

namespace pxcli {

class Progress {
public:
    Progress(bool wanted, std::string label, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void update(uint64_t done);
    // Draws 100% and ends the line.
    void finish();
    // A new stage of the same bar: another label and total.
    void restart(std::string label, uint64_t total);

private:
    void draw(int percent);
    bool enabled_;
    std::string label_;
    uint64_t total_;
    int shown_ = -1;
    bool open_ = false;
    int columns_ = 80;
};

// Ends the line of a bar being drawn, so that a message starts on its own
// line; the bar goes on below it.
void breakProgressLine();

}  // namespace pxcli

// The temporary files and folders the command has made, kept where a signal
// handler can find them: an interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE)
// removes every one of them before the command dies of that signal, so that
// neither a half-written output nor a copy of standard input outlives it.
#pragma once

#include <signal.h>

namespace pxcli {

// Installs the handlers; called once, first thing in main.
void removeTemporariesOnSignal();

// Holds the four signals off on the calling thread for its lifetime, so that
// a name is never made without being known, nor a replacement left halfway.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// A temporary name known to the handler while it lives. A folder's entries
// go with it. A name too long for the table, or one past its room, is not
// known (the normal paths still remove it).
class Temporary {
public:
    enum class Kind { File, Folder };
    Temporary() = default;
    Temporary(const char* path, Kind kind);
    ~Temporary() { forget(); }
    Temporary(Temporary&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    Temporary& operator=(Temporary&& other) noexcept;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // The name is gone or has its real name: the handler leaves it alone.
    void forget();

private:
    int slot_ = -1;
};

}  // namespace pxcli

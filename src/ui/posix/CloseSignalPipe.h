#pragma once

#include <array>
#include <csignal>
#include <vector>

namespace vlm {

// Every signal that would end the process at once and that a user or the
// system sends to stop a program: each is a close request, never an end in the
// middle of programming. SIGHUP comes with a closed terminal or a dropped SSH
// session, SIGQUIT with Ctrl-\.
inline constexpr std::array<int, 4> kCloseSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns the close signals into bytes on a pipe, so an event loop learns of
// them as ordinary input (the console polls the read end; a Qt front end can
// watch it with a socket notifier). The handler only writes one byte, which is
// async-signal-safe. The previous handlers come back when the object goes.
//
// Only one object can hold the handlers at a time; a second one is created
// inactive (IsActive false).
class CloseSignalPipe {
public:
    CloseSignalPipe();
    ~CloseSignalPipe();
    CloseSignalPipe(const CloseSignalPipe&) = delete;
    CloseSignalPipe& operator=(const CloseSignalPipe&) = delete;

    bool IsActive() const { return active_; }
    // The end to poll for reading; -1 when inactive.
    int ReadFd() const { return readFd_; }
    // The signals received since the last call, oldest first; never blocks.
    std::vector<int> TakeSignals();

private:
    bool active_ = false;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::array<struct sigaction, kCloseSignals.size()> previous_{};
};

}  // namespace vlm

#pragma once

#include <csignal>
#include <span>
#include <vector>

namespace vlm {

// Turns signals into bytes on a pipe (the signal number), so an event loop
// learns of them as ordinary input: the console polls the read end, a Qt front
// end can watch it with a socket notifier. The handler only writes one byte,
// which is async-signal-safe. The previous handlers come back when the object
// goes.
//
// A signal belongs to one object at a time; an object that finds one of its
// signals taken is created inactive (IsActive false) and changes nothing.
class SignalPipe {
public:
    explicit SignalPipe(std::span<const int> signalNumbers);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    bool IsActive() const { return active_; }
    // The end to poll for reading; -1 when inactive.
    int ReadFd() const { return readFd_; }
    // The signals received since the last call, oldest first; never blocks.
    std::vector<int> TakeSignals();

private:
    bool ClaimSignals();
    void ReleaseSignals(std::size_t count);

    std::vector<int> signals_;
    std::vector<struct sigaction> previous_;
    bool active_ = false;
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace vlm

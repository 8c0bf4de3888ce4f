#pragma once

#include <array>
#include <csignal>
#include <cstddef>

#include "ui/posix/SignalPipe.h"

namespace vlm {

// The width in columns of the terminal on the descriptor; 0 when it is not a
// terminal or does not tell.
std::size_t TerminalColumns(int fd);

// SIGWINCH (the terminal was resized) as a byte on a pipe (see SignalPipe),
// so the console's event loop redraws at once. One object at a time (a second
// one is inactive).
class ResizeSignalPipe : public SignalPipe {
public:
    ResizeSignalPipe() : SignalPipe(kResizeSignal) {}
    // Whether the terminal was resized since the last call; never blocks.
    bool TakeResize() { return !TakeSignals().empty(); }

private:
    static constexpr std::array<int, 1> kResizeSignal{SIGWINCH};
};

}  // namespace vlm

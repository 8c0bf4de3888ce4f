#pragma once

#include <csignal>
#include <cstddef>

namespace vlm {

// The width in columns of the terminal on the descriptor; 0 when it is not a
// terminal or does not tell.
std::size_t TerminalColumns(int fd);

// Turns SIGWINCH (the terminal was resized) into a byte on a pipe, so the
// console's event loop redraws at once. The handler only writes one byte. The
// previous handler comes back when the object goes; one object at a time
// (a second one is inactive).
class ResizeSignalPipe {
public:
    ResizeSignalPipe();
    ~ResizeSignalPipe();
    ResizeSignalPipe(const ResizeSignalPipe&) = delete;
    ResizeSignalPipe& operator=(const ResizeSignalPipe&) = delete;

    bool IsActive() const { return active_; }
    int ReadFd() const { return readFd_; }
    // Whether the terminal was resized since the last call; never blocks.
    bool TakeResize();

private:
    bool active_ = false;
    int readFd_ = -1;
    int writeFd_ = -1;
    struct sigaction previous_ {};
};

}  // namespace vlm

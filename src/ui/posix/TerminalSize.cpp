#include "ui/posix/TerminalSize.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace vlm {

namespace {

std::atomic<int> g_resizeWriteFd{-1};

extern "C" void OnResizeSignal(int) {
    const int savedErrno = errno;
    const int fd = g_resizeWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already says "resized"; the byte may be lost.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

std::size_t TerminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

ResizeSignalPipe::ResizeSignalPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    int expected = -1;
    if (!g_resizeWriteFd.compare_exchange_strong(expected, fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    struct sigaction action {};
    action.sa_handler = OnResizeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &previous_);
    active_ = true;
}

ResizeSignalPipe::~ResizeSignalPipe() {
    if (!active_) return;
    sigaction(SIGWINCH, &previous_, nullptr);
    g_resizeWriteFd.store(-1);
    close(readFd_);
    close(writeFd_);
}

bool ResizeSignalPipe::TakeResize() {
    if (!active_) return false;
    bool resized = false;
    char buffer[64];
    for (;;) {
        const ssize_t count = read(readFd_, buffer, sizeof buffer);
        if (count > 0) {
            resized = true;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        break;
    }
    return resized;
}

}  // namespace vlm

/*
 * Hands close signals from the handler to ordinary code: the handler writes the signal number as
 * one byte into a non-blocking pipe, and TakeSignals drains those bytes later. One global
 * descriptor links both sides and also marks ownership. It is claimed before the handlers are
 * installed and given up after the old handlers are back.
 */
#include "ui/posix/CloseSignalPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vlm {

namespace {

// The write end seen by the handler; -1 when no object holds the handlers.
std::atomic<int> g_signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

extern "C" void OnCloseSignal(int signalNumber) {
    // write can change errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    const int fd = g_signalWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds enough close requests; the byte may be lost.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

CloseSignalPipe::CloseSignalPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    int expected = -1;
    // The swap succeeds while the global is still -1. A second object fails here, closes its own
    // pipe and leaves the installed handlers alone.
    if (!g_signalWriteFd.compare_exchange_strong(expected, fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kCloseSignals.size(); ++i) sigaction(kCloseSignals[i], &action, &previous_[i]);
    active_ = true;
}

CloseSignalPipe::~CloseSignalPipe() {
    if (!active_) return;
    for (std::size_t i = 0; i < kCloseSignals.size(); ++i) sigaction(kCloseSignals[i], &previous_[i], nullptr);
    g_signalWriteFd.store(-1);
    close(readFd_);
    close(writeFd_);
}

std::vector<int> CloseSignalPipe::TakeSignals() {
    std::vector<int> signals;
    if (!active_) return signals;
    unsigned char buffer[64];
    for (;;) {
        const ssize_t count = read(readFd_, buffer, sizeof buffer);
        if (count > 0) {
            signals.insert(signals.end(), buffer, buffer + count);
            continue;
        }
        // A read broken off by a signal is tried again; an empty pipe fails with EAGAIN instead
        // and ends the loop.
        if (count < 0 && errno == EINTR) continue;
        break;
    }
    return signals;
}

}  // namespace vlm

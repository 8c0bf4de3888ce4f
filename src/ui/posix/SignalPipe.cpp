/*
 * Routes a chosen set of signals into a pipe owned by one object, using a global table indexed by
 * signal number so that several objects can serve different signals through the same handler.
 * Construction goes from checking the numbers to opening the pipe, claiming the table slots and
 * installing the handlers; destruction runs the other way. TakeSignals then empties the pipe
 * outside the handler.
 */
#include "ui/posix/SignalPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace vlm {

namespace {

// The write end of the pipe that owns each signal, plus one, as seen by the
// handler; 0 (the zero-initialised state) when no object holds the signal.
std::array<std::atomic<int>, NSIG> g_writeFdOfSignal{};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

extern "C" void OnPipedSignal(int signalNumber) {
    const int savedErrno = errno;
    if (signalNumber > 0 && signalNumber < NSIG) {
        // With write end 5 the slot holds 6, which gives 5 again; a free slot holds 0 and gives
        // -1, so nothing is written.
        const int fd = g_writeFdOfSignal[static_cast<std::size_t>(signalNumber)].load(std::memory_order_relaxed) - 1;
        if (fd >= 0) {
            const unsigned char byte = static_cast<unsigned char>(signalNumber);
            // A full pipe already holds enough of these signals; the byte may be lost.
            [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
        }
    }
    errno = savedErrno;
}

// The number must index the table and also survive the trip through a single unsigned byte.
bool IsPipeableSignal(int signalNumber) { return signalNumber > 0 && signalNumber < NSIG && signalNumber <= 255; }

}  // namespace

SignalPipe::SignalPipe(std::span<const int> signalNumbers) : signals_(signalNumbers.begin(), signalNumbers.end()) {
    for (int signalNumber : signals_)
        if (!IsPipeableSignal(signalNumber)) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // Claiming comes before sigaction, so the handler finds a descriptor from its first call.
    if (!ClaimSignals()) {
        close(readFd_);
        close(writeFd_);
        readFd_ = writeFd_ = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnPipedSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    previous_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);
    active_ = true;
}

SignalPipe::~SignalPipe() {
    if (!active_) return;
    // The old handlers return before the slots are cleared and the pipe closed, so later signals
    // no longer come to this pipe.
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
    ReleaseSignals(signals_.size());
    close(readFd_);
    close(writeFd_);
}

bool SignalPipe::ClaimSignals() {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        int expected = 0;
        // On a conflict just the i slots claimed so far are freed, not the one another object
        // holds. A signal listed twice conflicts with itself and leaves the object inactive.
        if (!g_writeFdOfSignal[static_cast<std::size_t>(signals_[i])].compare_exchange_strong(expected, writeFd_ + 1)) {
            ReleaseSignals(i);
            return false;
        }
    }
    return true;
}

void SignalPipe::ReleaseSignals(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) g_writeFdOfSignal[static_cast<std::size_t>(signals_[i])].store(0);
}

std::vector<int> SignalPipe::TakeSignals() {
    std::vector<int> taken;
    if (!active_) return taken;
    unsigned char buffer[64];
    for (;;) {
        const ssize_t count = read(readFd_, buffer, sizeof buffer);
        if (count > 0) {
            taken.insert(taken.end(), buffer, buffer + count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        break;
    }
    return taken;
}

}  // namespace vlm

/*
 * Reads answers line by line from a stream or a descriptor, keeping at most kMaxLineLength
 * characters of each. The descriptor reader polls its input together with a cancel pipe and an
 * interrupt descriptor, so a blocked read can be ended from outside. Lines that arrive together
 * wait in buffer_ for later calls.
 */
#include "ui/console/LineInput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vlm {

std::optional<std::string> StreamLineInput::ReadLine() {
    // Checked only on entry; a stream read already under way runs on to its line break or the end.
    if (cancelled_) return std::nullopt;
    std::string line;
    bool any = false;
    char c = 0;
    while (stream_.get(c)) {
        any = true;
        if (c == '\n') return line;
        if (line.size() < kMaxLineLength) line += c;
    }
    // A last line without a line break still counts; only an end with nothing read gives no line.
    if (!any) return std::nullopt;
    return line;
}

FdLineInput::FdLineInput(int fd) : fd_(fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        cancelRead_ = fds[0];
        cancelWrite_ = fds[1];
    }
}

FdLineInput::~FdLineInput() {
    if (cancelRead_ >= 0) close(cancelRead_);
    if (cancelWrite_ >= 0) close(cancelWrite_);
}

void FdLineInput::Cancel() {
    // Set before the byte is written. That byte is never read back, so cancelling is final.
    cancelled_ = true;
    if (cancelWrite_ >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(cancelWrite_, &byte, 1);
    }
}

std::optional<std::string> FdLineInput::TakeBufferedLine() {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, std::min(end, kMaxLineLength));
    buffer_.erase(0, end + 1);
    return line;
}

std::optional<std::string> FdLineInput::ReadLine() {
    for (;;) {
        if (cancelled_) return std::nullopt;
        if (auto line = TakeBufferedLine()) return line;
        if (endOfInput_) {
            if (buffer_.empty()) return std::nullopt;
            std::string last = buffer_.substr(0, kMaxLineLength);
            buffer_.clear();
            return last;
        }
        pollfd fds[3] = {{fd_, POLLIN, 0}, {cancelRead_, POLLIN, 0}, {interruptFd_.load(), POLLIN, 0}};
        const int ready = poll(fds, 3, -1);  // negative descriptors are left out
        if (ready < 0) {
            if (errno == EINTR) continue;
            endOfInput_ = true;
            continue;
        }
        // Looked at before the input, so typed text stays unread. The interrupt descriptor isn't
        // drained here; its owner still finds the signal.
        if ((fds[1].revents & POLLIN) != 0 || (fds[2].revents & POLLIN) != 0) return std::nullopt;
        char chunk[256];
        const ssize_t count = read(fd_, chunk, sizeof chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) {
            // A read error counts as the end too; the next turn hands out any unfinished line
            // first.
            endOfInput_ = true;
            continue;
        }
        for (ssize_t i = 0; i < count; ++i) {
            const char c = chunk[i];
            // Skips the rest of an overlong line through its line break, so it isn't taken for the
            // next answer.
            if (discarding_) {
                discarding_ = c != '\n';
                continue;
            }
            buffer_ += c;
            // A line that does not end within the limit keeps its start only.
            if (buffer_.size() > kMaxLineLength && buffer_.find('\n') == std::string::npos) {
                buffer_.resize(kMaxLineLength);
                buffer_ += '\n';
                discarding_ = true;
            }
        }
    }
}

bool FdLineInput::EchoesAnswers() const { return isatty(fd_) == 1; }

}  // namespace vlm

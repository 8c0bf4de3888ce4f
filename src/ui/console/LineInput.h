#pragma once

#include <atomic>
#include <istream>
#include <optional>
#include <string>

namespace vlm {

// Where the console reads its answers: one line at a time.
class LineInput {
public:
    virtual ~LineInput() = default;
    // The next line without its end (a final line without one counts), or
    // nothing at the end of the input or once cancelled. Lines longer than
    // kMaxLineLength are cut there.
    virtual std::optional<std::string> ReadLine() = 0;
    // Ends a pending and every later ReadLine with nothing (any thread).
    virtual void Cancel() = 0;
    // While fd is readable, ReadLine gives nothing at once (the question is
    // closed) without reading fd: a close signal during a question ends the
    // question, and the event loop still sees the signal. -1 for none.
    virtual void SetInterruptFd(int fd) { (void)fd; }
    // Whether the user's typing shows on the screen (a terminal echoes it,
    // line end included); an answer from a pipe or a file is not seen.
    virtual bool EchoesAnswers() const { return false; }

    static constexpr std::size_t kMaxLineLength = 1024;
};

// Lines from a stream, for tests (string streams never block).
class StreamLineInput final : public LineInput {
public:
    explicit StreamLineInput(std::istream& stream) : stream_(stream) {}
    std::optional<std::string> ReadLine() override;
    void Cancel() override { cancelled_ = true; }

private:
    std::istream& stream_;
    std::atomic<bool> cancelled_{false};
};

// Lines from a file descriptor (standard input). A pending read waits with
// poll, so Cancel can end it from another thread.
class FdLineInput final : public LineInput {
public:
    explicit FdLineInput(int fd);
    ~FdLineInput() override;
    FdLineInput(const FdLineInput&) = delete;
    FdLineInput& operator=(const FdLineInput&) = delete;

    std::optional<std::string> ReadLine() override;
    void Cancel() override;
    void SetInterruptFd(int fd) override { interruptFd_ = fd; }
    bool EchoesAnswers() const override;

private:
    std::optional<std::string> TakeBufferedLine();

    int fd_;
    std::atomic<int> interruptFd_{-1};
    int cancelRead_ = -1;
    int cancelWrite_ = -1;
    std::atomic<bool> cancelled_{false};
    bool endOfInput_ = false;
    bool discarding_ = false;  // the rest of an over-long line
    std::string buffer_;
};

}  // namespace vlm

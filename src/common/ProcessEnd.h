#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace vlm {

// The rules of the end of the process, kept in one place:
// - whether a controller's flash is being worked on (from the identification,
//   which removes its write protection, to the end of its programming attempt
//   with protection and firmware restart);
// - which end requests are pending: a close request (close box, Cancel, OK,
//   a terminating signal) or another instance's end request waits while a
//   flash is worked on, and is carried out once none is;
// - that no flash work begins once an end has been accepted or the run's time
//   limit has passed;
// - which exit code wins: the first end accepted gives it; a close request
//   ends with 1 unless the run already has its own code (a close at the restart
//   prompt is not a failure), another instance's end request with 0.
// Thread-safe.
class ProcessEnd {
public:
    // alsoWriting: flash work this object does not count itself (another
    // writer mark of the process); may be empty.
    explicit ProcessEnd(std::function<bool()> alsoWriting = {});
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;

    // A worker asks before it touches a flash. true: the work may begin and
    // counts until EndFlashWork. false once an end was accepted or new work
    // was stopped.
    bool BeginFlashWork();
    void EndFlashWork();
    bool FlashWorkGoingOn() const;

    // The time limit: no flash work begins from now on; work going on finishes.
    void StopNewFlashWork();
    bool NewFlashWorkStopped() const;

    // The run's own exit code, once the run has returned.
    void SetRunExitCode(int exitCode);

    enum class Request {
        EndNow,          // carry the end out now: it is accepted
        WaitsFirst,      // remembered until no flash is worked on; the first such request
        WaitsAgain,      // a request was already waiting
        AlreadyEnding,   // an end was accepted before: nothing to do
    };
    // A close request from the user or a signal.
    Request RequestClose();
    // Another instance asks this one to end (exit code 0).
    Request RequestEndFromOtherInstance();

    // The waiting request's exit code when it can be carried out now; the end
    // is then accepted. Nothing otherwise.
    std::optional<int> TakeDueRequest();
    // Accepts an end with the code unless one was accepted before (then false).
    bool AcceptEnd(int exitCode);

    // Once an end was accepted no question is asked any more and no flash
    // work begins.
    bool EndAccepted() const;
    bool RequestWaiting() const;
    // The accepted end's code; nothing before.
    std::optional<int> ExitCode() const;

private:
    enum class Waiting { None, Close, OtherInstance };
    Request Ask(Waiting kind);
    int CodeOfLocked(Waiting kind) const;
    bool WorkGoingOnLocked() const;

    std::function<bool()> alsoWriting_;
    mutable std::mutex mutex_;
    int flashWork_ = 0;
    bool newWorkStopped_ = false;
    std::optional<int> runExitCode_;
    Waiting waiting_ = Waiting::None;
    std::optional<int> acceptedCode_;
};

// Holds one flash work of ProcessEnd for its lifetime, when it may begin.
class FlashWork {
public:
    explicit FlashWork(ProcessEnd& end) : end_(end), begun_(end.BeginFlashWork()) {}
    ~FlashWork() {
        if (begun_) end_.EndFlashWork();
    }
    FlashWork(const FlashWork&) = delete;
    FlashWork& operator=(const FlashWork&) = delete;
    bool Begun() const { return begun_; }

private:
    ProcessEnd& end_;
    bool begun_;
};

}  // namespace vlm

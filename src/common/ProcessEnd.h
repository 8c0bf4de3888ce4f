#pragma once

#include <mutex>
#include <optional>

namespace vlm {

// The rules of the end of the process, kept in one place:
// - whether a controller's flash is being worked on (from the identification,
//   which removes its write protection, to the end of its programming attempt
//   with protection and firmware restart): the one count of flash work; the
//   writer mark other instances see is taken only inside it;
// - which end requests are pending: a close request (close box, Cancel, OK,
//   a terminating signal) or another instance's end request waits while a
//   flash is worked on, and is carried out once none is;
// - that no flash work begins while an end request waits, once an end has been
//   accepted, or once the run's time limit has passed;
// - that no question is asked while an end request waits or once an end has
//   been accepted;
// - which exit code wins: the first end accepted gives it. A close request
//   ends with 1 when it was made before the run returned, whichever thread
//   carries it out later, and with the run's own code when it was made after
//   (a close at the restart prompt is not a failure); another instance's end
//   request ends with 0.
// Thread-safe.
class ProcessEnd {
public:
    ProcessEnd() = default;
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;

    // A worker asks before it touches a flash. true: the work may begin and
    // counts until EndFlashWork. false while an end request waits (the
    // controllers not yet started are left as they were), once an end was
    // accepted, or once new work was stopped.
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
    // false while an end request waits and once an end was accepted: boxes
    // and dialogs are then answered as closed without being shown.
    bool QuestionsAllowed() const;
    // The accepted end's code; nothing before.
    std::optional<int> ExitCode() const;

private:
    enum class Waiting { None, Close, OtherInstance };
    Request Ask(Waiting kind);
    int CodeOfLocked(Waiting kind) const;
    bool WorkGoingOnLocked() const;

    mutable std::mutex mutex_;
    int flashWork_ = 0;
    bool newWorkStopped_ = false;
    std::optional<int> runExitCode_;
    Waiting waiting_ = Waiting::None;
    // The waiting request's code, fixed when it was made.
    int waitingCode_ = 0;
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

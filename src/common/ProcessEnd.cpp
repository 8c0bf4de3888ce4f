#include "common/ProcessEnd.h"

namespace vlm {

namespace {
constexpr int kClosedByUser = 1;
constexpr int kEndedByOtherInstance = 0;
}  // namespace

bool ProcessEnd::BeginFlashWork() {
    std::lock_guard lock(mutex_);
    // A waiting request ends the process as soon as the work going on is over:
    // new work would only hold it up and leave one more controller changed.
    if (acceptedCode_ || newWorkStopped_ || waiting_ != Waiting::None) return false;
    ++flashWork_;
    return true;
}

void ProcessEnd::EndFlashWork() {
    std::lock_guard lock(mutex_);
    if (flashWork_ > 0) --flashWork_;
}

bool ProcessEnd::WorkGoingOnLocked() const { return flashWork_ > 0; }

bool ProcessEnd::FlashWorkGoingOn() const {
    std::lock_guard lock(mutex_);
    return WorkGoingOnLocked();
}

void ProcessEnd::StopNewFlashWork() {
    std::lock_guard lock(mutex_);
    newWorkStopped_ = true;
}

bool ProcessEnd::NewFlashWorkStopped() const {
    std::lock_guard lock(mutex_);
    return newWorkStopped_;
}

void ProcessEnd::SetRunExitCode(int exitCode) {
    std::lock_guard lock(mutex_);
    if (!runExitCode_) runExitCode_ = exitCode;
}

int ProcessEnd::CodeOfLocked(Waiting kind) const {
    if (kind == Waiting::OtherInstance) return kEndedByOtherInstance;
    // Closing after the run has its outcome (the restart prompt) keeps it.
    return runExitCode_.value_or(kClosedByUser);
}

ProcessEnd::Request ProcessEnd::Ask(Waiting kind) {
    std::lock_guard lock(mutex_);
    if (acceptedCode_) return Request::AlreadyEnding;
    if (waiting_ != Waiting::None) return Request::WaitsAgain;
    if (WorkGoingOnLocked()) {
        // Ending now would leave a flash half written or unprotected.
        waiting_ = kind;
        // Fixed now: whether the tick or the master worker carries the request
        // out later, and whether the run returned meanwhile, changes nothing.
        waitingCode_ = CodeOfLocked(kind);
        return Request::WaitsFirst;
    }
    acceptedCode_ = CodeOfLocked(kind);
    return Request::EndNow;
}

ProcessEnd::Request ProcessEnd::RequestClose() { return Ask(Waiting::Close); }

ProcessEnd::Request ProcessEnd::RequestEndFromOtherInstance() { return Ask(Waiting::OtherInstance); }

std::optional<int> ProcessEnd::TakeDueRequest() {
    std::lock_guard lock(mutex_);
    if (acceptedCode_ || waiting_ == Waiting::None || WorkGoingOnLocked()) return std::nullopt;
    acceptedCode_ = waitingCode_;
    waiting_ = Waiting::None;
    return acceptedCode_;
}

bool ProcessEnd::AcceptEnd(int exitCode) {
    std::lock_guard lock(mutex_);
    if (acceptedCode_) return false;
    acceptedCode_ = exitCode;
    waiting_ = Waiting::None;
    return true;
}

bool ProcessEnd::EndAccepted() const {
    std::lock_guard lock(mutex_);
    return acceptedCode_.has_value();
}

bool ProcessEnd::RequestWaiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ != Waiting::None;
}

bool ProcessEnd::QuestionsAllowed() const {
    std::lock_guard lock(mutex_);
    return !acceptedCode_ && waiting_ == Waiting::None;
}

std::optional<int> ProcessEnd::ExitCode() const {
    std::lock_guard lock(mutex_);
    return acceptedCode_;
}

}  // namespace vlm

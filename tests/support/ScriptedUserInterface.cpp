/*
 * Answers the program's boxes and dialogs from a queue of expected steps and records what happens
 * as text lines. A test first queues steps with the Expect methods; a question then goes through
 * TakeStep, which pops the front step only if it fits, and the step's answer is returned after its
 * onShow has run. Timer ticks and close requests go through the event queue, so their handlers run
 * on the thread that runs its tasks. One mutex guards the script, the handlers and the flags; it
 * is released before a callback or the recorder is called, because a callback may call back into
 * this object.
 */
#include "support/ScriptedUserInterface.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vlm::test {

const char* BoxButtonsName(BoxButtons buttons) {
    switch (buttons) {
        case BoxButtons::Ok: return "Ok";
        case BoxButtons::OkCancel: return "OkCancel";
        case BoxButtons::AbortRetryIgnore: return "AbortRetryIgnore";
    }
    // A value without a case of its own still gives printable text for records and failure
    // messages.
    return "?";
}

const char* BoxIconName(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::None: return "None";
        case BoxIcon::Error: return "Error";
        case BoxIcon::Information: return "Information";
        case BoxIcon::Exclamation: return "Exclamation";
    }
    return "?";
}

const char* BoxAnswerName(BoxAnswer answer) {
    switch (answer) {
        case BoxAnswer::Ok: return "Ok";
        case BoxAnswer::Cancel: return "Cancel";
        case BoxAnswer::Abort: return "Abort";
        case BoxAnswer::Retry: return "Retry";
        case BoxAnswer::Ignore: return "Ignore";
    }
    return "?";
}

const char* DialogResultName(DialogResult result) { return result == DialogResult::Ok ? "Ok" : "Cancel"; }

std::string DescribeBox(const BoxRequest& box) {
    return std::string(box.owner == BoxOwner::Window ? "Window " : "Application ") + Quoted(box.caption) + " " +
           BoxButtonsName(box.buttons) + " " + BoxIconName(box.icon) + " " + Quoted(box.text);
}

namespace {

// bRestartNow is printed as a number, which gives texts such as "Ok restartNow=1".
std::string DescribeRestart(RestartDialogResult result) {
    return std::string(DialogResultName(result.result)) + " restartNow=" + std::to_string(result.bRestartNow);
}

}  // namespace

// Until RunEventLoop binds the queue again, the constructing thread is the one that runs posted
// tasks.
ScriptedUserInterface::ScriptedUserInterface() { queue_->BindToCurrentThread(); }

// Steps left in the script fail the test here even when it never calls VerifyScriptDone itself.
ScriptedUserInterface::~ScriptedUserInterface() {
    queue_->Close();
    VerifyScriptDone();
}

// Words an expected step like the recorded line, so the two can be compared in a failure message.
// An unset path or outcome, which matches anything, shows as "(any path)" or "(any)".
std::string ScriptedUserInterface::Describe(const Step& step) {
    switch (step.kind) {
        case StepKind::Box: return "box " + DescribeBox(step.box) + " -> " + BoxAnswerName(step.boxAnswer);
        case StepKind::Agreement:
            return "agreement " + (step.path ? Quoted(*step.path) : std::string("(any path)")) + " -> " +
                   DialogResultName(step.result);
        case StepKind::Caution: return std::string("caution -> ") + DialogResultName(step.result);
        case StepKind::Restart:
            return "restart succeeded=" + (step.succeeded ? std::to_string(*step.succeeded) : std::string("(any)")) +
                   " -> " + DescribeRestart({step.result, step.restartNow});
        case StepKind::About: return "about";
    }
    return "?";
}

ScriptedUserInterface& ScriptedUserInterface::ExpectBox(const BoxRequest& box, BoxAnswer answer, Action onShow) {
    std::lock_guard lock(mutex_);
    // Step is filled by position, so the order of its fields must match here and in the other
    // Expect methods. Empty braces stand for fields that belong to other kinds of step.
    Step step{StepKind::Box, box, answer, {}, {}, {}, 0, std::move(onShow)};
    script_.push_back(std::move(step));
    return *this;
}

// Without a path the step accepts any file; with one, RunAgreementDialog must be asked for exactly
// that string.
ScriptedUserInterface& ScriptedUserInterface::ExpectAgreement(DialogResult result, std::optional<std::string> path,
                                                              Action onShow) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{StepKind::Agreement, {}, BoxAnswer::Ok, std::move(path), {}, result, 0, std::move(onShow)});
    return *this;
}

ScriptedUserInterface& ScriptedUserInterface::ExpectCaution(DialogResult result, Action onShow) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{StepKind::Caution, {}, BoxAnswer::Ok, {}, {}, result, 0, std::move(onShow)});
    return *this;
}

// The two parts of the answer are stored in separate fields of Step; RunRestartDialog puts them
// together again.
ScriptedUserInterface& ScriptedUserInterface::ExpectRestart(RestartDialogResult result, std::optional<bool> succeeded,
                                                            Action onShow) {
    std::lock_guard lock(mutex_);
    script_.push_back(
        Step{StepKind::Restart, {}, BoxAnswer::Ok, {}, succeeded, result.result, result.bRestartNow, std::move(onShow)});
    return *this;
}

ScriptedUserInterface& ScriptedUserInterface::ExpectAbout() {
    std::lock_guard lock(mutex_);
    // The stored Ok has no effect, since RunAboutDialog ignores the step it takes.
    script_.push_back(Step{StepKind::About, {}, BoxAnswer::Ok, {}, {}, DialogResult::Ok, 0, {}});
    return *this;
}

std::size_t ScriptedUserInterface::PendingSteps() const {
    std::lock_guard lock(mutex_);
    return script_.size();
}

void ScriptedUserInterface::VerifyScriptDone() {
    std::deque<Step> left;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the script, so a later call, such as the destructor's, does not report
        // the same steps twice. It also lets the failures be reported without holding the lock.
        left.swap(script_);
    }
    for (const Step& step : left) ADD_FAILURE() << "the user interface was never asked for: " << Describe(step);
}

// Only the front step is tried, so questions must come in script order. A mismatch leaves that
// step in place: if a caution is next and a box is asked for, the box fails the test and the
// caution can still be answered later. The caller then gets nullopt and keeps its closing answer.
std::optional<ScriptedUserInterface::Step> ScriptedUserInterface::TakeStep(
    StepKind kind, const std::function<bool(const Step&)>& matches, const std::string& asked) {
    std::string expected;
    {
        std::lock_guard lock(mutex_);
        if (!script_.empty() && script_.front().kind == kind && matches(script_.front())) {
            Step step = std::move(script_.front());
            script_.pop_front();
            return step;
        }
        expected = script_.empty() ? std::string("nothing") : Describe(script_.front());
    }
    std::ostringstream history;
    // The current question is not in this history, because callers record it after TakeStep
    // returns.
    for (const auto& call : Calls()) history << "\n  " << call;
    ADD_FAILURE() << "unexpected " << asked << "\nthe script expects next: " << expected
                  << "\ncalls so far:" << history.str();
    return std::nullopt;
}

std::vector<BoxRequest> ScriptedUserInterface::Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

BoxAnswer ScriptedUserInterface::ShowBox(const BoxRequest& box) {
    {
        std::lock_guard lock(mutex_);
        // Stored before anything is decided, so Boxes() also lists boxes shown after a quit and
        // boxes the script did not expect.
        boxes_.push_back(box);
    }
    const std::string asked = "box " + DescribeBox(box);
    // The fallback after a quit or a mismatch, for example Abort for AbortRetryIgnore.
    BoxAnswer answer = ClosingAnswer(box.buttons);
    if (queue_->QuitRequested()) {
        controls_.Record(asked + " -> " + BoxAnswerName(answer) + " (after quit)");
        return answer;
    }
    auto step = TakeStep(StepKind::Box, [&](const Step& s) { return s.box == box; }, asked);
    if (step) {
        answer = step->boxAnswer;
        // onShow runs with no lock held and before this box is recorded, so lines it causes on
        // this thread come ahead of the box's own line.
        if (step->onShow) step->onShow();
    }
    controls_.Record(asked + " -> " + BoxAnswerName(answer));
    return answer;
}

DialogResult ScriptedUserInterface::RunAgreementDialog(const std::string& rtfPath) {
    const std::string asked = "agreement " + Quoted(rtfPath);
    auto step = TakeStep(StepKind::Agreement, [&](const Step& s) { return !s.path || *s.path == rtfPath; }, asked);
    DialogResult result = DialogResult::Cancel;
    if (step) {
        result = step->result;
        if (step->onShow) step->onShow();
    }
    controls_.Record(asked + " -> " + DialogResultName(result));
    return result;
}

DialogResult ScriptedUserInterface::RunCautionDialog() {
    if (queue_->QuitRequested()) {
        // No step is taken after a quit, so a caution still in the script stays there and is
        // reported by VerifyScriptDone.
        controls_.Record("caution -> Cancel (after quit)");
        return DialogResult::Cancel;
    }
    auto step = TakeStep(StepKind::Caution, [](const Step&) { return true; }, "caution");
    DialogResult result = DialogResult::Cancel;
    if (step) {
        result = step->result;
        if (step->onShow) step->onShow();
    }
    controls_.Record(std::string("caution -> ") + DialogResultName(result));
    return result;
}

RestartDialogResult ScriptedUserInterface::RunRestartDialog(bool bUpgradeSucceeded) {
    const std::string asked = "restart succeeded=" + std::to_string(bUpgradeSucceeded ? 1 : 0);
    // Cancel with restartNow 0 is the answer after a quit or a mismatch.
    RestartDialogResult result{DialogResult::Cancel, 0};
    if (queue_->QuitRequested()) {
        controls_.Record(asked + " -> " + DescribeRestart(result) + " (after quit)");
        return result;
    }
    auto step = TakeStep(
        StepKind::Restart, [&](const Step& s) { return !s.succeeded || *s.succeeded == bUpgradeSucceeded; }, asked);
    if (step) {
        result = RestartDialogResult{step->result, step->restartNow};
        if (step->onShow) step->onShow();
    }
    controls_.Record(asked + " -> " + DescribeRestart(result));
    return result;
}

void ScriptedUserInterface::RunAboutDialog() {
    // There is no answer to return, so the step is just used up. On a mismatch the test fails, but
    // the line is still recorded.
    TakeStep(StepKind::About, [](const Step&) { return true; }, "about");
    controls_.Record("about");
}

void ScriptedUserInterface::ShowRunSummary(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) controls_.Record("summary " + line);
}

void ScriptedUserInterface::SetSilentMode(bool silent) {
    {
        std::lock_guard lock(mutex_);
        silent_ = silent;
    }
    controls_.SetSilent(silent);
    controls_.Record(std::string("silent ") + (silent ? "on" : "off"));
}

bool ScriptedUserInterface::IsSilent() const {
    std::lock_guard lock(mutex_);
    return silent_;
}

// No clock is started: the callback is only stored, and runs through PostTimerTick. Starting again
// replaces the earlier period and callback.
void ScriptedUserInterface::StartTimer(Milliseconds period, std::function<void()> onTick) {
    {
        std::lock_guard lock(mutex_);
        timerPeriod_ = period;
        onTick_ = std::move(onTick);
        timerRunning_ = true;
    }
    controls_.Record("timer start " + std::to_string(period.count()));
}

void ScriptedUserInterface::StopTimer() {
    {
        std::lock_guard lock(mutex_);
        // Only the flag is cleared, so TimerPeriod still gives the last period after a stop.
        timerRunning_ = false;
    }
    controls_.Record("timer stop");
}

bool ScriptedUserInterface::TimerRunning() const {
    std::lock_guard lock(mutex_);
    return timerRunning_;
}

Milliseconds ScriptedUserInterface::TimerPeriod() const {
    std::lock_guard lock(mutex_);
    return timerPeriod_;
}

// The running flag is checked when the task runs, not when it is posted. A tick posted before
// StopTimer but run after it does nothing and leaves no "timer tick" line.
void ScriptedUserInterface::PostTimerTick() {
    queue_->Post([this] {
        std::function<void()> tick;
        {
            std::lock_guard lock(mutex_);
            if (!timerRunning_) return;
            // Copied so that it can run without the lock: the callback may itself call StopTimer
            // or StartTimer, which lock the same mutex, and StartTimer replaces onTick_.
            tick = onTick_;
        }
        controls_.Record("timer tick");
        if (tick) tick();
    });
}

void ScriptedUserInterface::SetCloseRequestHandler(std::function<void(CloseSource)> onClose) {
    std::lock_guard lock(mutex_);
    onClose_ = std::move(onClose);
}

void ScriptedUserInterface::PostCloseRequest(CloseSource source) {
    queue_->Post([this, source] {
        std::function<void(CloseSource)> handler;
        {
            std::lock_guard lock(mutex_);
            // Read when the task runs, so a handler set after the post is still used. Without a
            // handler the request is only recorded.
            handler = onClose_;
        }
        controls_.Record(std::string("close ") + CloseSourceName(source));
        if (handler) handler(source);
    });
}

// The old queue goes with its quit request and any tasks left in it, and the timer and close
// handler are cleared. The script, the boxes, the recorded lines and the silent flag carry over.
// The mutex does not guard queue_, so no other thread may be using it during the swap.
void ScriptedUserInterface::PrepareNextRun() {
    queue_ = std::make_unique<UiEventQueue>();
    queue_->BindToCurrentThread();
    std::lock_guard lock(mutex_);
    timerRunning_ = false;
    onTick_ = {};
    onClose_ = {};
}

std::size_t ScriptedUserInterface::RunPendingTasks() { return queue_->RunPending(); }

int ScriptedUserInterface::RunEventLoop() {
    // The loop may run on another thread than the constructor's, so the queue is bound to the
    // caller here.
    queue_->BindToCurrentThread();
    controls_.Record("loop start");
    controls_.ShowMainWindow();
    while (!queue_->QuitRequested()) {
        queue_->RunPending();
        // A task that just ran may have asked to quit; checking again avoids waiting for work that
        // may never come.
        if (queue_->QuitRequested()) break;
        queue_->WaitForWork();
    }
    queue_->Close();
    const int code = queue_->ExitCode().value_or(0);
    controls_.Record("loop end " + std::to_string(code));
    return code;
}

void ScriptedUserInterface::RequestQuit(int exitCode) {
    // Recorded before the request is made, so "quit 1" comes ahead of "loop end 1" even when the
    // loop runs on another thread.
    controls_.Record("quit " + std::to_string(exitCode));
    queue_->RequestQuit(exitCode);
}

}  // namespace vlm::test

#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/RecordingControls.h"
#include "ui/UiEventQueue.h"
#include "ui/UserInterface.h"

namespace vlm::test {

// The user interface for tests. Records every call, in order, as readable
// lines (the control lines of RecordingControls, and):
//   box Window "Error" Ok Error "Can't Find Firmware file !" -> Ok
//   agreement "License_Agreement.rtf" -> Ok      caution -> Cancel
//   restart succeeded=1 -> Ok restartNow=1       about
//   timer start 150   timer stop   timer tick    close CancelButton
//   silent on         loop start   quit 1        loop end 1
// Boxes and dialogs are answered from a script, in order; a box or dialog that
// the script does not expect next fails the test (ADD_FAILURE) and gets the
// closing answer (Cancel, Abort, or OK for an OK-only box). Steps the script
// still holds when the object goes fail the test too. Thread-safe.
//
// After RequestQuit, boxes and dialogs get the closing answer without using
// the script, as every front end does.
class ScriptedUserInterface final : public UserInterface {
public:
    using Action = std::function<void()>;

    ScriptedUserInterface();
    ~ScriptedUserInterface() override;

    // The script. onShow runs on the asking thread while the question is up,
    // before the answer is returned (to request a cancel, post a close, ...).
    ScriptedUserInterface& ExpectBox(const BoxRequest& box, BoxAnswer answer, Action onShow = {});
    ScriptedUserInterface& ExpectAgreement(DialogResult result, std::optional<std::string> path = std::nullopt,
                                           Action onShow = {});
    ScriptedUserInterface& ExpectCaution(DialogResult result, Action onShow = {});
    ScriptedUserInterface& ExpectRestart(RestartDialogResult result, std::optional<bool> succeeded = std::nullopt,
                                         Action onShow = {});
    ScriptedUserInterface& ExpectAbout();
    std::size_t PendingSteps() const;
    // Fails the test for every step not used yet, and forgets them.
    void VerifyScriptDone();

    std::vector<std::string> Calls() const { return controls_.Calls(); }
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
        return controls_.CallsStartingWith(prefix);
    }
    std::vector<BoxRequest> Boxes() const;
    // The window's state and its recorder.
    RecordingControls& Controls() { return controls_; }

    // Driving the UI thread. Posted work runs in RunEventLoop, or in
    // RunPendingTasks on the thread that made this object.
    void PostTimerTick();  // one tick, when the timer runs at that moment
    void PostCloseRequest(CloseSource source);
    std::size_t RunPendingTasks();

    bool TimerRunning() const;
    Milliseconds TimerPeriod() const;
    bool IsSilent() const;
    std::optional<int> QuitCode() const { return queue_->ExitCode(); }
    // A fresh event loop for another run of the tool with the same script and
    // records (the last loop's quit would otherwise end the next at once).
    // Only between runs, with no thread of the last run left.
    void PrepareNextRun();

    // UserInterface
    MainWindowControls& WindowControls() override { return controls_; }
    void SetSilentMode(bool silent) override;
    BoxAnswer ShowBox(const BoxRequest& box) override;
    DialogResult RunAgreementDialog(const std::string& rtfPath) override;
    DialogResult RunCautionDialog() override;
    RestartDialogResult RunRestartDialog(bool bUpgradeSucceeded) override;
    void RunAboutDialog() override;
    // Recorded as "summary <line>", one call per line.
    void ShowRunSummary(const std::vector<std::string>& lines) override;
    void StartTimer(Milliseconds period, std::function<void()> onTick) override;
    void StopTimer() override;
    void SetCloseRequestHandler(std::function<void(CloseSource)> onClose) override;
    int RunEventLoop() override;
    void RequestQuit(int exitCode) override;

private:
    enum class StepKind { Box, Agreement, Caution, Restart, About };
    struct Step {
        StepKind kind;
        BoxRequest box;
        BoxAnswer boxAnswer = BoxAnswer::Ok;
        std::optional<std::string> path;
        std::optional<bool> succeeded;
        DialogResult result = DialogResult::Cancel;
        std::uint8_t restartNow = 0;
        Action onShow;
    };
    // Takes the next step when it is of the kind and matches; otherwise fails
    // the test with what was asked.
    std::optional<Step> TakeStep(StepKind kind, const std::function<bool(const Step&)>& matches,
                                 const std::string& asked);
    static std::string Describe(const Step& step);

    RecordingControls controls_;
    std::unique_ptr<UiEventQueue> queue_ = std::make_unique<UiEventQueue>();
    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<BoxRequest> boxes_;
    std::function<void()> onTick_;
    std::function<void(CloseSource)> onClose_;
    Milliseconds timerPeriod_{0};
    bool timerRunning_ = false;
    bool silent_ = false;
};

const char* BoxButtonsName(BoxButtons buttons);
const char* BoxIconName(BoxIcon icon);
const char* BoxAnswerName(BoxAnswer answer);
const char* DialogResultName(DialogResult result);
// "Window \"Error\" Ok Error \"text\"".
std::string DescribeBox(const BoxRequest& box);

}  // namespace vlm::test

#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/UserInterface.h"
#include "ui/posix/CloseSignalPipe.h"
#include "ui/qt/QtMainWindow.h"
#include "ui/qt/QtWindowControls.h"
#include "ui/qt/UiThreadCalls.h"

class QSocketNotifier;

namespace vlm {

// The process's arguments, kept for the life of the Qt application object
// (which holds on to argc and argv).
class QtArguments {
public:
    QtArguments(int argc, char** argv);
    int& Count() { return count_; }
    char** Values() { return pointers_.data(); }

private:
    std::vector<std::string> values_;
    std::vector<char*> pointers_;
    int count_ = 0;
};

// UserInterface on Qt 6 Widgets.
//
// The thread that makes the object is the UI thread. Calls from other threads
// are handed over with UiThreadCalls and waited for; dialogs and boxes asked
// for by a worker run modally on the UI thread while the worker waits, and
// the timer and close requests keep being handled meanwhile. RequestQuit
// closes every open dialog and box with its closing answer, ends the loop and
// from then on turns calls from workers away at once.
class QtUserInterface final : public UserInterface {
public:
    // Makes the Qt application object from the arguments unless one exists.
    QtUserInterface(int argc, char** argv);
    // Uses the Qt application object that exists.
    QtUserInterface();
    ~QtUserInterface() override;
    QtUserInterface(const QtUserInterface&) = delete;
    QtUserInterface& operator=(const QtUserInterface&) = delete;

    MainWindowControls& WindowControls() override { return *controls_; }
    void SetSilentMode(bool silent) override;
    BoxAnswer ShowBox(const BoxRequest& box) override;
    DialogResult RunAgreementDialog(const std::string& rtfPath) override;
    DialogResult RunCautionDialog() override;
    RestartDialogResult RunRestartDialog(bool bUpgradeSucceeded) override;
    void RunAboutDialog() override;
    void ShowRunSummary(const std::vector<std::string>& lines) override;
    void HoldRunSummary() override;
    void StartTimer(Milliseconds period, std::function<void()> onTick) override;
    void StopTimer() override;
    void SetCloseRequestHandler(std::function<void(CloseSource)> onClose) override;
    void ShowStartUpWait(const std::string& line) override;
    void DeliverPendingCloseRequests() override;
    int RunEventLoop() override;
    void RequestQuit(int exitCode) override;

    // The window itself, for tests and screenshots (UI thread).
    QtMainWindow& Window() { return *window_; }
    // Whether a HoldRunSummary waits now.
    bool SummaryHeld();
    bool QuitRequested() const;

private:
    void Initialise();
    // Runs the dialog modally on the UI thread; nullopt when it did not run
    // (quit requested, or the call was turned away).
    std::optional<int> RunModal(QDialog& dialog);
    // The same for a dialog that takes close requests as its Cancel.
    std::optional<int> RunClosableModal(QDialog& dialog);
    // Runs make-and-run on the UI thread for any caller; the closing value
    // when that cannot happen.
    template <typename Result>
    Result OnUiThread(const std::function<Result()>& work, Result closing);
    QWidget* DialogParent() const;
    void EndLoop();
    void OnCloseRequest(CloseSource source);
    // Ends a HoldRunSummary; true when one was waiting.
    bool ReleaseHeldSummary();
    void WatchSignals();

    std::unique_ptr<QtArguments> arguments_;
    std::unique_ptr<QApplication> application_;  // made here, gone last but for arguments_
    UiThreadCalls calls_;
    std::unique_ptr<QtMainWindow> window_;
    std::unique_ptr<QtWindowControls> controls_;
    QEventLoop loop_;
    QTimer timer_;
    std::function<void()> onTick_;
    bool ticking_ = false;
    std::function<void(CloseSource)> onClose_;
    std::vector<QPointer<QDialog>> openDialogs_;
    // The licence dialog or the restart prompt while it is up: a close
    // request (a signal) is its Cancel, not a close of the tool.
    QPointer<QDialog> closableDialog_;
    CloseSignalPipe signals_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;

    // HoldRunSummary's wait: a close request or a quit ends it.
    std::mutex holdMutex_;
    std::condition_variable holdEnded_;
    bool holding_ = false;
    bool holdReleased_ = false;

    mutable std::mutex quitMutex_;
    std::optional<int> exitCode_;
};

}  // namespace vlm

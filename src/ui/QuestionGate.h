#pragma once

#include <functional>
#include <string>
#include <utility>

#include "ui/UserInterface.h"

namespace vlm {

// A front end whose boxes and dialogs reach the user only while `mayAsk`
// says so; otherwise each is answered as closed (Cancel, Abort, or OK for an
// OK-only box) without being shown or printed. The gate is the caller's rule
// (the end of the process), not the front end's own state, which lags
// behind it: the window quits only after the close's settle pause. Everything
// else passes straight through.
class QuestionGate final : public UserInterface {
public:
    QuestionGate(UserInterface& inner, std::function<bool()> mayAsk)
        : inner_(inner), mayAsk_(std::move(mayAsk)) {}

    // The front end itself, for what must show whatever the gate says (the
    // notice that a close request waits).
    UserInterface& Ungated() { return inner_; }

    MainWindowControls& WindowControls() override { return inner_.WindowControls(); }
    void SetSilentMode(bool silent) override { inner_.SetSilentMode(silent); }
    BoxAnswer ShowBox(const BoxRequest& box) override;
    DialogResult RunAgreementDialog(const std::string& rtfPath) override;
    DialogResult RunCautionDialog() override;
    RestartDialogResult RunRestartDialog(bool bUpgradeSucceeded) override;
    void RunAboutDialog() override;
    void StartTimer(Milliseconds period, std::function<void()> onTick) override {
        inner_.StartTimer(period, std::move(onTick));
    }
    void StopTimer() override { inner_.StopTimer(); }
    void SetCloseRequestHandler(std::function<void(CloseSource)> onClose) override {
        inner_.SetCloseRequestHandler(std::move(onClose));
    }
    int RunEventLoop() override { return inner_.RunEventLoop(); }
    void RequestQuit(int exitCode) override { inner_.RequestQuit(exitCode); }

private:
    bool MayAsk() const { return !mayAsk_ || mayAsk_(); }

    UserInterface& inner_;
    std::function<bool()> mayAsk_;
};

}  // namespace vlm

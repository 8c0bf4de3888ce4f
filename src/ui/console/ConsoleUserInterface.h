#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "ui/UiEventQueue.h"
#include "ui/UserInterface.h"
#include "ui/console/ConsoleWindow.h"
#include "ui/console/LineInput.h"

namespace vlm {

class CloseSignalPipe;
class ResizeSignalPipe;

// The user interface in a terminal, or in any pair of streams. The window is
// drawn by ConsoleWindow. Boxes print their caption and text; questions read
// one answer per line (a/r/i, o/c or y/n, a/c for the agreement, u/c for the
// caution, y/n for the restart); the end of the input (or a quit) answers
// Abort for Abort/Retry/Ignore and Cancel elsewhere; an answer that is not
// understood is asked again. Questions from several threads take turns; the
// UI thread keeps running ticks and close requests meanwhile.
class ConsoleUserInterface final : public UserInterface {
public:
    ConsoleUserInterface(std::unique_ptr<LineInput> input, std::ostream& output, ConsoleStyle style, Clock& clock);
    // For tests: answers from a stream.
    ConsoleUserInterface(std::istream& input, std::ostream& output, ConsoleStyle style, Clock& clock);

    // Boxes with the error icon go to this stream instead of the output (the
    // standard error when the output is not a terminal, so a script that
    // keeps the output still sees why a run failed).
    void SetErrorStream(std::ostream& errors) { errors_ = &errors; }
    // Redraws the window as soon as the terminal is resized (SIGWINCH); the
    // previous handler comes back when this object goes.
    bool WatchTerminalResize();
    ~ConsoleUserInterface() override;
    ConsoleUserInterface(const ConsoleUserInterface&) = delete;
    ConsoleUserInterface& operator=(const ConsoleUserInterface&) = delete;

    // Standard input and output; colours when the output is a terminal that
    // takes them (not TERM=dumb, no NO_COLOR).
    static std::unique_ptr<ConsoleUserInterface> ForStandardStreams(Clock& clock);

    // SIGINT, SIGTERM, SIGHUP and SIGQUIT become close requests from here
    // on; the previous handlers come back when this object goes. false when
    // another object holds the signals.
    bool EnableCloseSignals();

    // One pass of the event loop without waiting: signals, posted work, a due
    // tick. Returns how many things ran. UI thread.
    std::size_t ProcessEvents();
    // Work for the UI thread (any thread).
    bool Post(std::function<void()> task) { return queue_.Post(std::move(task)); }

    ConsoleWindow& Window() { return window_; }

    // UserInterface
    MainWindowControls& WindowControls() override { return window_; }
    void SetSilentMode(bool silent) override;
    BoxAnswer ShowBox(const BoxRequest& box) override;
    DialogResult RunAgreementDialog(const std::string& rtfPath) override;
    DialogResult RunCautionDialog() override;
    RestartDialogResult RunRestartDialog(bool bUpgradeSucceeded) override;
    void RunAboutDialog() override;
    void ShowRunSummary(const std::vector<std::string>& lines) override;
    void StartTimer(Milliseconds period, std::function<void()> onTick) override;
    void StopTimer() override;
    void SetCloseRequestHandler(std::function<void(CloseSource)> onClose) override;
    void ShowStartUpWait(const std::string& line) override;
    void DeliverPendingCloseRequests() override;
    int RunEventLoop() override;
    void RequestQuit(int exitCode) override;

private:
    struct Choice {
        std::vector<std::string> words;  // accepted answers, lower case
        int value;
    };
    // Prints the prompt and reads until an answer matches; closingValue at the
    // end of the input. The caller holds questionMutex_.
    int Ask(const std::string& prompt, const std::vector<Choice>& choices, int closingValue);
    // A box or dialog: its text printed, then the question, the window kept
    // quiet meanwhile.
    int Question(const std::string& text, const std::string& prompt, const std::vector<Choice>& choices,
                 int closingValue);
    std::string Heading(const std::string& caption, BoxIcon icon) const;

    std::size_t HandleSignals();
    std::size_t HandleResize();
    std::size_t RunDueTick();
    void DeliverClose(CloseSource source);
    int MillisecondsUntilTick();
    void WaitForEvents(int timeoutMs);
    void Wake();

    std::unique_ptr<LineInput> input_;
    ConsoleWindow window_;
    Clock& clock_;
    std::mutex questionMutex_;

    std::mutex loopMutex_;
    std::function<void()> onTick_;
    std::function<void(CloseSource)> onClose_;
    Milliseconds period_{0};
    Milliseconds nextTick_{0};
    bool timerRunning_ = false;

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::unique_ptr<CloseSignalPipe> signals_;
    std::unique_ptr<ResizeSignalPipe> resize_;
    std::ostream* errors_ = nullptr;
    UiEventQueue queue_;
};

}  // namespace vlm

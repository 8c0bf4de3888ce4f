#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "ui/MainWindowControls.h"

namespace vlm {

enum class BoxButtons { Ok, OkCancel, AbortRetryIgnore };
enum class BoxIcon { None, Error, Information, Exclamation };
enum class BoxAnswer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5 };

// A window box is owned by the main window and has its own caption, buttons
// and icon; an application box has OK, no icon and the application's title.
enum class BoxOwner { Window, Application };

struct BoxRequest {
    std::string text;
    std::string caption;
    BoxButtons buttons = BoxButtons::Ok;
    BoxIcon icon = BoxIcon::None;
    BoxOwner owner = BoxOwner::Application;
    friend bool operator==(const BoxRequest&, const BoxRequest&) = default;
};

// The application's title: the executable's name without extension.
inline constexpr const char* kApplicationTitle = "VLM318FWUpdate";

inline BoxRequest ApplicationBox(std::string text) {
    return BoxRequest{std::move(text), kApplicationTitle, BoxButtons::Ok, BoxIcon::None, BoxOwner::Application};
}

inline BoxRequest WindowBox(std::string text, std::string caption, BoxButtons buttons = BoxButtons::Ok,
                            BoxIcon icon = BoxIcon::None) {
    return BoxRequest{std::move(text), std::move(caption), buttons, icon, BoxOwner::Window};
}

// Message boxes, as the lower layers need them. Callable from any thread; the
// call returns when the user has answered.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual BoxAnswer ShowBox(const BoxRequest& box) = 0;
};

// The answer of a box closed without a choice: Abort for Abort/Retry/Ignore,
// Cancel for OK/Cancel, OK for an OK-only box.
BoxAnswer ClosingAnswer(BoxButtons buttons);


// The standard dialog results: 1 for the default button, 2 for Cancel or the
// close box.
enum class DialogResult : int { Ok = 1, Cancel = 2 };

struct RestartDialogResult {
    DialogResult result = DialogResult::Cancel;  // Ok: Finish; Cancel: closed otherwise
    std::uint8_t bRestartNow = 0;                // 1: "Yes" was selected when the dialog ended
    friend bool operator==(const RestartDialogResult&, const RestartDialogResult&) = default;
};

// Where a close request came from. All of them reach the one close handler.
enum class CloseSource { CloseBox, CancelButton, OkButton, Interrupt, Terminate };
const char* CloseSourceName(CloseSource source);

// The whole user interface as the run and start-up need it: the main window's
// controls, message boxes, the four dialogs, the window's timer, close requests
// and the event loop. Implemented by the Qt window, the console and the
// scripted test front end.
//
// Threads. The thread that calls RunEventLoop is the UI thread; start-up runs
// there before the loop starts. Calls marked "any thread" are synchronous:
// they return when done (a box or dialog when answered). The UI thread never
// blocks waiting for a worker; a worker may block on the UI thread.
// Once RequestQuit was called, calls still made from other threads return
// without blocking: boxes and dialogs answer as if closed (Cancel, Abort or
// OK for an OK-only box), control calls may be dropped.
class UserInterface : public MessageBoxes {
public:
    // The main window's controls (any thread).
    virtual MainWindowControls& WindowControls() = 0;
    // Silent mode keeps the window hidden for good, whatever shows it (UI
    // thread, start-up, before the loop starts).
    virtual void SetSilentMode(bool silent) = 0;

    // ShowBox (from MessageBoxes): any thread.

    // The licence agreement with the text of the rich-text file at the path;
    // Ok for Accept. A file that cannot be opened gives a box naming it and
    // an empty text (UI thread).
    virtual DialogResult RunAgreementDialog(const std::string& rtfPath) = 0;
    // The downgrade caution; Ok for Update (any thread).
    virtual DialogResult RunCautionDialog() = 0;
    // The restart prompt; its headline tells a successful upgrade (any thread).
    virtual RestartDialogResult RunRestartDialog(bool bUpgradeSucceeded) = 0;
    // The about box (UI thread).
    virtual void RunAboutDialog() = 0;

    // At the end of a run that reached the controllers: one line per
    // controller saying what became of it, and a line for a close request
    // that came during the run (any thread). The console prints them below
    // its window; the window shows them below its rows.
    virtual void ShowRunSummary(const std::vector<std::string>& /*lines*/) {}
    // After the summary of a run that a close request ended: a window that
    // would go with the process stays, so the summary can be read, until the
    // user closes it once more or the tool is ended otherwise (not the UI
    // thread). A front end whose text stays where it was written returns at
    // once.
    virtual void HoldRunSummary() {}

    // The window's one timer: onTick runs on the UI thread every period until
    // StopTimer. Starting again replaces the period and the callback. Any
    // thread; a tick already running when StopTimer is called from another
    // thread may still finish after StopTimer returns.
    virtual void StartTimer(Milliseconds period, std::function<void()> onTick) = 0;
    virtual void StopTimer() = 0;

    // Close box, Cancel, OK and the close signals (SIGINT, SIGTERM, SIGHUP,
    // SIGQUIT) all call this handler, on the UI thread while the loop runs,
    // except that the licence dialog and the restart prompt take them as
    // their Cancel while they are up (UI thread, before the loop starts).
    virtual void SetCloseRequestHandler(std::function<void(CloseSource)> onClose) = 0;

    // Start-up waiting for another process before it touches a controller
    // (UI thread, before the loop starts). ShowStartUpWait shows the line that
    // says what it waits for: printed on the console, the window's title in
    // the window. DeliverPendingCloseRequests hands the close requests that
    // came meanwhile to the close handler now, so a wait can be left.
    virtual void ShowStartUpWait(const std::string& /*line*/) {}
    virtual void DeliverPendingCloseRequests() {}

    // Shows the window (unless silent), then runs ticks, close requests and
    // front-end events until RequestQuit; returns the code given to it.
    virtual int RunEventLoop() = 0;
    // Ends the event loop with the exit code; the first call's code counts
    // (any thread, never blocks).
    virtual void RequestQuit(int exitCode) = 0;
};

}  // namespace vlm

/*
 * Runs the UI thread's event loop and asks questions over a line input and a text window. Each
 * pass handles signals, a resize, posted tasks and a due tick, then the loop sleeps in poll()
 * until a tick is due or a descriptor becomes readable. A question blocks its calling thread and
 * holds questionMutex_ from its first line to its answer. loopMutex_ guards the timer and the
 * close handler, and is released before either callback runs. Quitting marks the queue first and
 * cancels the input second, which makes a pending question return its closing value.
 */
#include "ui/console/ConsoleUserInterface.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "ui/Agreement.h"
#include "ui/DialogTexts.h"
#include "ui/console/ConsoleRunSummary.h"
#include "ui/posix/CloseSignalPipe.h"
#include "ui/posix/TerminalSize.h"

namespace vlm {

namespace {

constexpr int kOk = static_cast<int>(BoxAnswer::Ok);
constexpr int kCancel = static_cast<int>(BoxAnswer::Cancel);
// Separate from kCancel, so that RunRestartDialog can tell both answers from a closed question.
constexpr int kRestartNow = 101;
constexpr int kRestartLater = 102;

// Removes white space inside the answer as well as around it: " Y es\r" becomes "yes". The casts
// matter because isspace and tolower are undefined for negative char values.
std::string Normalized(const std::string& answer) {
    std::string word;
    for (char c : answer) {
        if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return word;
}

// A box text as it reads on a console: no leading or trailing line breaks.
std::string Trimmed(std::string text) {
    text = SanitizeForTerminal(text);
    const auto first = text.find_first_not_of('\n');
    // Text made only of line breaks has no first character to keep; without this return, substr
    // would get npos and throw.
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of('\n');
    // For "\n\nab\n", first is 2 and last is 3, so two characters are kept.
    return text.substr(first, last - first + 1);
}

const char* IconColor(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Error: return "\x1b[1;31m";
        case BoxIcon::Exclamation: return "\x1b[1;33m";
        case BoxIcon::Information: return "\x1b[1;36m";
        case BoxIcon::None: break;
    }
    return "\x1b[1m";
}

}  // namespace

ConsoleUserInterface::ConsoleUserInterface(std::unique_ptr<LineInput> input, std::ostream& output, ConsoleStyle style,
                                           Clock& clock)
    : input_(std::move(input)), window_(output, style), clock_(clock), queue_([this] { Wake(); }) {
    int fds[2];
    // Non-blocking at both ends: Wake must not stall on a full pipe, and the draining read must
    // stop at an empty one. If the pipe can't be made, both ends stay -1, which Wake and the
    // destructor check and poll() skips.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

ConsoleUserInterface::ConsoleUserInterface(std::istream& input, std::ostream& output, ConsoleStyle style,
                                           Clock& clock)
    : ConsoleUserInterface(std::make_unique<StreamLineInput>(input), output, style, clock) {}

ConsoleUserInterface::~ConsoleUserInterface() {
    // The queue's callback writes to the wake pipe, so the queue is closed before the pipe is.
    queue_.Close();
    // The input must let go of the signal descriptor before signals_, which owns it, is destroyed.
    input_->SetInterruptFd(-1);
    signals_.reset();
    resize_.reset();
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

std::unique_ptr<ConsoleUserInterface> ConsoleUserInterface::ForStandardStreams(Clock& clock) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const char* term = std::getenv("TERM");
    // NO_COLOR counts even when its value is empty. An unset TERM does not turn colours off.
    const bool colours = terminal && std::getenv("NO_COLOR") == nullptr && (term == nullptr || std::string(term) != "dumb");
    auto ui = std::make_unique<ConsoleUserInterface>(std::make_unique<FdLineInput>(STDIN_FILENO), std::cout,
                                                     ConsoleStyle{terminal, colours}, clock);
    if (terminal) {
        ui->Window().SetColumnSource([] { return TerminalColumns(STDOUT_FILENO); });
        ui->WatchTerminalResize();
    } else {
        ui->SetErrorStream(std::cerr);
    }
    return ui;
}

bool ConsoleUserInterface::WatchTerminalResize() {
    if (resize_) return true;
    auto resize = std::make_unique<ResizeSignalPipe>();
    if (!resize->IsActive()) return false;
    resize_ = std::move(resize);
    // A loop already waiting in poll() doesn't have the new descriptor in its set; waking it makes
    // WaitForEvents build the set again.
    Wake();
    return true;
}

bool ConsoleUserInterface::EnableCloseSignals() {
    if (signals_) return true;
    auto signals = std::make_unique<CloseSignalPipe>();
    if (!signals->IsActive()) return false;
    signals_ = std::move(signals);
    // The line input watches the same descriptor, so a signal can also end a pending question,
    // which then returns its closing value.
    input_->SetInterruptFd(signals_->ReadFd());
    return true;
}

void ConsoleUserInterface::SetSilentMode(bool silent) { window_.SetSilent(silent); }

// ---- questions -------------------------------------------------------------

std::string ConsoleUserInterface::Heading(const std::string& caption, BoxIcon icon) const {
    std::string text = "[";
    // Cleaned before the colour is added, since the colour sequences contain control characters
    // themselves.
    text += SanitizeForTerminal(caption);
    text += ']';
    const ConsoleStyle style = window_.Style();
    return style.terminal && style.colours ? IconColor(icon) + text + kAnsiReset : text;
}

// An empty or unknown answer matches no choice and leads to the prompt again. "Retry " is reduced
// to "retry" and returns that choice's value.
int ConsoleUserInterface::Ask(const std::string& prompt, const std::vector<Choice>& choices, int closingValue) {
    for (;;) {
        window_.Print(prompt);
        const auto line = input_->ReadLine();
        // An answer nobody saw typed leaves the cursor after the prompt.
        if (!line || !input_->EchoesAnswers()) window_.Print("\n");
        if (!line) return closingValue;
        const std::string word = Normalized(*line);
        for (const Choice& choice : choices) {
            if (std::find(choice.words.begin(), choice.words.end(), word) != choice.words.end()) return choice.value;
        }
    }
}

// The text goes to the window as given, so callers clean outside text first. The lock is held
// while waiting for the answer, which keeps another thread's question from mixing with this one.
int ConsoleUserInterface::Question(const std::string& text, const std::string& prompt,
                                   const std::vector<Choice>& choices, int closingValue) {
    std::lock_guard lock(questionMutex_);
    // Once the tool is ending, nothing more is asked or printed.
    if (queue_.QuitRequested()) return closingValue;
    window_.BeginQuestion();
    window_.PrintWrapped(text);
    // An empty prompt marks a notice: nothing is read, and closingValue is the answer at once.
    const int answer = prompt.empty() ? closingValue : Ask(prompt, choices, closingValue);
    window_.EndQuestion();
    return answer;
}

BoxAnswer ConsoleUserInterface::ShowBox(const BoxRequest& box) {
    const std::string text = Heading(box.caption, box.icon) + " " + Trimmed(box.text) + "\n";
    switch (box.buttons) {
        case BoxButtons::Ok:
            // This branch bypasses Question: the window isn't paused, and the box is written even
            // after a quit was requested. The lock still keeps it from appearing in the middle of
            // a question.
            if (box.icon == BoxIcon::Error && errors_ != nullptr) {
                std::lock_guard lock(questionMutex_);
                *errors_ << text << std::flush;
                return BoxAnswer::Ok;
            }
            return static_cast<BoxAnswer>(Question(text, "", {}, kOk));
        case BoxButtons::OkCancel:
            return static_cast<BoxAnswer>(Question(text, "(o)k, (c)ancel? ",
                                                   {{{"o", "ok", "y", "yes"}, kOk}, {{"c", "cancel", "n", "no"}, kCancel}},
                                                   kCancel));
        case BoxButtons::AbortRetryIgnore:
            return static_cast<BoxAnswer>(Question(text, "(a)bort, (r)etry, (i)gnore? ",
                                                   {{{"a", "abort"}, static_cast<int>(BoxAnswer::Abort)},
                                                    {{"r", "retry"}, static_cast<int>(BoxAnswer::Retry)},
                                                    {{"i", "ignore"}, static_cast<int>(BoxAnswer::Ignore)}},
                                                   static_cast<int>(BoxAnswer::Abort)));
    }
    // Reached only when the buttons value is none of the cases above.
    return ClosingAnswer(box.buttons);
}

DialogResult ConsoleUserInterface::RunAgreementDialog(const std::string& rtfPath) {
    const AgreementText agreement = LoadAgreementText(rtfPath);
    // The failure is only reported; its answer is ignored and the agreement question follows
    // anyway.
    if (!agreement.opened) ShowBox(AgreementOpenFailedBox(rtfPath));
    std::string text = Heading(kAgreementCaption, BoxIcon::None) + " " + kAgreementIntro + "\n\n";
    text += SanitizeForTerminal(agreement.document.PlainText()) + "\n";
    const int answer = Question(text, "(a)ccept, (c)ancel? ",
                                {{{"a", "accept", "y", "yes"}, kOk}, {{"c", "cancel", "n", "no"}, kCancel}}, kCancel);
    // The choices carry BoxAnswer values, so this cast needs Ok and Cancel to have the same
    // numbers in DialogResult.
    return static_cast<DialogResult>(answer);
}

DialogResult ConsoleUserInterface::RunCautionDialog() {
    std::string lines = SanitizeForTerminal(kCautionText);
    const std::string first = SanitizeForTerminal(kCautionFirstLine);
    const ConsoleStyle style = window_.Style();
    // The first line is coloured and the rest is found by length alone. kCautionText must
    // therefore begin with kCautionFirstLine; substr throws if the whole is shorter than the first
    // line.
    if (style.terminal && style.colours) lines = "\x1b[31m" + first + kAnsiReset + lines.substr(first.size());
    const std::string text = Heading(kCautionCaption, BoxIcon::Exclamation) + " " + kCautionHeading + "\n" +
                             kCautionLabel + "\n" + lines;
    const int answer = Question(text, "(u)pdate, (c)ancel? ",
                                {{{"u", "update", "y", "yes"}, kOk}, {{"c", "cancel", "n", "no"}, kCancel}}, kCancel);
    return static_cast<DialogResult>(answer);
}

RestartDialogResult ConsoleUserInterface::RunRestartDialog(bool bUpgradeSucceeded) {
    const std::string text = Heading(kRestartCaption, BoxIcon::None) + " " + RestartHeadline(bUpgradeSucceeded) +
                             "\n  (y) " + kRestartYesText + "\n  (n) " + kRestartNoText + "\n";
    const int answer =
        Question(text, "Restart now? (y)es, (n)o? ", {{{"y", "yes"}, kRestartNow}, {{"n", "no"}, kRestartLater}}, kCancel);
    if (answer == kRestartNow) return {DialogResult::Ok, 1};
    if (answer == kRestartLater) return {DialogResult::Ok, 0};
    return {DialogResult::Cancel, 0};  // closed: no restart, whatever was selected
}

void ConsoleUserInterface::RunAboutDialog() {
    Question(Heading(kAboutCaption, BoxIcon::None) + " " + kAboutVersionLine + "\n" + kAboutSecondLine + "\n", "", {},
             kOk);
}

// Printed also after a close: what became of each controller matters most then.
void ConsoleUserInterface::ShowRunSummary(const std::vector<std::string>& lines) {
    // Waits for an open question to finish, so the summary can't land between a prompt and its
    // answer.
    std::lock_guard lock(questionMutex_);
    window_.PrintWrapped(FormatConsoleRunSummary(lines));
}

// ---- timer, close requests, loop ---------------------------------------------

void ConsoleUserInterface::StartTimer(Milliseconds period, std::function<void()> onTick) {
    {
        std::lock_guard lock(loopMutex_);
        // A period of zero would leave a tick always due and keep the loop spinning.
        period_ = std::max(period, Milliseconds(1));
        nextTick_ = clock_.Now() + period_;
        onTick_ = std::move(onTick);
        timerRunning_ = true;
    }
    // The loop may be sleeping without a timeout because no timer was running; it has to work out
    // its wait again.
    Wake();
}

// A tick that RunDueTick has already copied can still run after this returns when the call comes
// from another thread.
void ConsoleUserInterface::StopTimer() {
    std::lock_guard lock(loopMutex_);
    timerRunning_ = false;
}

void ConsoleUserInterface::SetCloseRequestHandler(std::function<void(CloseSource)> onClose) {
    std::lock_guard lock(loopMutex_);
    onClose_ = std::move(onClose);
}

void ConsoleUserInterface::DeliverClose(CloseSource source) {
    std::function<void(CloseSource)> handler;
    {
        std::lock_guard lock(loopMutex_);
        // Copied so that the handler runs unlocked; it may then start or stop the timer or replace
        // itself without deadlocking on loopMutex_.
        handler = onClose_;
    }
    if (handler) handler(source);
}

void ConsoleUserInterface::ShowStartUpWait(const std::string& line) {
    window_.Print(SanitizeForTerminal(line) + "\n");
}

// Handles signals alone, leaving posted tasks and ticks for the loop.
void ConsoleUserInterface::DeliverPendingCloseRequests() { HandleSignals(); }

// The first signal taken decides the source: SIGTERM gives Terminate, any other gives Interrupt.
// SIGINT followed by SIGTERM is thus an Interrupt.
std::size_t ConsoleUserInterface::HandleSignals() {
    if (!signals_) return 0;
    const auto received = signals_->TakeSignals();
    if (received.empty()) return 0;
    // Several signals at once are one request: the handler decides once.
    DeliverClose(received.front() == SIGTERM ? CloseSource::Terminate : CloseSource::Interrupt);
    return 1;
}

std::size_t ConsoleUserInterface::RunDueTick() {
    std::function<void()> tick;
    {
        std::lock_guard lock(loopMutex_);
        if (!timerRunning_) return 0;
        const Milliseconds now = clock_.Now();
        if (now < nextTick_) return 0;
        // Adding to the old due time keeps the rhythm. With a period of 100 and a tick due at
        // 1000, running at 1030 sets 1100; running at 1250 passes over 1100 and sets 1350.
        nextTick_ += period_;
        if (nextTick_ <= now) nextTick_ = now + period_;  // late ticks are not made up
        tick = onTick_;
    }
    if (tick) tick();
    return 1;
}

std::size_t ConsoleUserInterface::HandleResize() {
    if (!resize_ || !resize_->TakeResize()) return 0;
    window_.Redraw();
    return 1;
}

std::size_t ConsoleUserInterface::ProcessEvents() {
    // Signals come first, so a close request reaches its handler before this pass's tasks and
    // tick.
    std::size_t count = HandleSignals();
    count += HandleResize();
    count += queue_.RunPending();
    count += RunDueTick();
    return count;
}

int ConsoleUserInterface::MillisecondsUntilTick() {
    std::lock_guard lock(loopMutex_);
    // poll() takes -1 as no time limit; pipes can still end the wait.
    if (!timerRunning_) return -1;
    // The tick is due on the clock; poll() waits in real time.
    const auto wait = clock_.RealDuration(nextTick_ - clock_.Now()).count();
    // An overdue tick gives a negative wait, which poll() would take as endless, so it becomes 0.
    // Longer waits are cut to a minute, after which the loop calculates again.
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

void ConsoleUserInterface::Wake() {
    if (wakeWrite_ < 0) return;
    const char byte = 1;
    // A failed write to a full pipe loses nothing: the bytes already in it wake the loop.
    [[maybe_unused]] const ssize_t written = write(wakeWrite_, &byte, 1);
}

void ConsoleUserInterface::WaitForEvents(int timeoutMs) {
    pollfd fds[3] = {{wakeRead_, POLLIN, 0},
                     {signals_ ? signals_->ReadFd() : -1, POLLIN, 0},
                     {resize_ ? resize_->ReadFd() : -1, POLLIN, 0}};
    poll(fds, 3, timeoutMs);  // an interrupted wait just loops again
    char drain[64];
    // Emptied before the next ProcessEvents, so a byte written during that pass remains and ends
    // the following wait at once. The signal and resize descriptors are left to their handlers.
    while (wakeRead_ >= 0 && read(wakeRead_, drain, sizeof drain) > 0) {
    }
}

int ConsoleUserInterface::RunEventLoop() {
    queue_.BindToCurrentThread();
    window_.ShowMainWindow();  // the window's first showing; silent mode keeps it hidden
    while (!queue_.QuitRequested()) {
        ProcessEvents();
        // A task, tick or handler may just have asked to quit; checking here avoids one more wait.
        if (queue_.QuitRequested()) break;
        WaitForEvents(MillisecondsUntilTick());
    }
    queue_.Close();
    // Releases a question still waiting for input on another thread.
    input_->Cancel();
    return queue_.ExitCode().value_or(0);
}

void ConsoleUserInterface::RequestQuit(int exitCode) {
    // Marked before the input is cancelled, so a question waiting its turn sees the quit and
    // returns without printing.
    queue_.RequestQuit(exitCode);
    input_->Cancel();  // a pending question ends as if closed
}

}  // namespace vlm

/*
 * Runs the console user interface on string streams and a hand-driven clock, and compares the text
 * it writes and the answers it returns. Most tests fill the input, build a console, act on it
 * through a MainWindow or a dialog call, then take the output, which empties it so that the next
 * check sees only newer text. Timers, signals and posted work take effect when the test calls
 * ProcessEvents or runs the event loop. Where a question must stay unanswered, a pipe that is
 * never written replaces the input stream. Tests that raise signals enable the console's handlers
 * first.
 */
#include "ui/console/ConsoleUserInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/RunContext.h"
#include "support/TempDir.h"
#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"

namespace vlm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture whose streams and clock outlive the console a test builds as a local. The console writes
// to the output and reads the clock long after it was built, so a console must not be kept beyond
// the test body.
class ConsoleTest : public ::testing::Test {
protected:
    // Two controllers at 03:00.0 and 04:00.1. The second differs in its function as well as its
    // bus, so a row that showed the wrong controller's function would be noticed. The installed
    // version (0A_FF) and the target (0B_00) differ too, which lets the expected lines tell the
    // two apart.
    void SetUp() override {
        const std::uint8_t addresses[2][3] = {{3, 0, 0}, {4, 0, 1}};
        utility.ucHostCount = 2;
        for (std::size_t i = 0; i < 2; ++i) {
            utility.Hosts[i].ucBus = addresses[i][0];
            utility.Hosts[i].ucDevice = addresses[i][1];
            utility.Hosts[i].ucFunction = addresses[i][2];
            utility.Hosts[i].strVersion = "120605_00_0A_FF";
        }
        utility.firmwareImage.versionText = "120605_00_0B_00";
    }

    // With the default style the console writes plain lines. The first style flag turns on
    // redrawing in place for a terminal, the second turns on colours. Each call builds a new
    // console on the same streams, so unread input stays for the next one.
    std::unique_ptr<ConsoleUserInterface> MakeConsole(ConsoleStyle style = {}) {
        return std::make_unique<ConsoleUserInterface>(input, output, style, clock);
    }
    // Returns what was written since the last call and empties the stream. Calling it without
    // using the result drops the output of the setup steps.
    std::string TakeOutput() {
        std::string text = output.str();
        output.str("");
        return text;
    }

    CUtility utility;
    std::istringstream input;
    std::ostringstream output;
    ManualClock clock;
};

// Splits at line ends. Empty lines are kept, a last piece without a line end still counts, and a
// final line end adds no extra entry: "a\n\nb" and "a\n\nb\n" both give "a", "", "b". Empty text
// gives no lines, so ElementsAre also proves that nothing else was written.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST_F(ConsoleTest, WithoutTerminalEachChangedLineIsWrittenOnce) {
    auto ui = MakeConsole();
    MainWindow window(ui->WindowControls(), utility);
    window.SetTitle(kMainWindowTitle);
    window.ClearHostRows();
    EXPECT_EQ(TakeOutput(), "");  // not shown yet

    ui->WindowControls().ShowMainWindow();
    EXPECT_THAT(Lines(TakeOutput()), ElementsAre(kMainWindowTitle, "Progress: running"));

    window.ShowHostRows(2);
    // Only the two new rows are expected: the title and the progress line are already out and have
    // not changed.
    EXPECT_THAT(Lines(TakeOutput()),
                ElementsAre("Host 1:  Bus: 03  Device: 00  Function: 00  120605_00_0A_FF  Update to: "
                            "120605_00_0B_00  [....................]   0%",
                            "Host 2:  Bus: 04  Device: 00  Function: 01  120605_00_0A_FF  Update to: "
                            "120605_00_0B_00  [....................]   0%"));

    window.SetHostBarPosition(1, 10);
    window.SetHostBarPosition(1, 10);  // no change, no line
    window.AdvanceOverallBar();        // the cycling overall bar is not written
    window.SetHostBarColor(1, kBarBlue);
    window.MarkHostBarFailed(0);
    window.MarkOverallBarFailed();
    // Six calls give four lines, in the order of the calls and not of the rows, so Host 2 comes
    // before Host 1. Position 10 fills 2 of the 20 bar cells, the blue bar adds "OK" and keeps its
    // 10 %, and a failed row jumps to a full bar at 100 %.
    EXPECT_THAT(Lines(TakeOutput()),
                ElementsAre(HasSubstr("Host 2:  Bus: 04  Device: 00  Function: 01  120605_00_0A_FF  Update to: "
                                      "120605_00_0B_00  [##..................]  10%"),
                            HasSubstr("[##..................]  10%  OK"),
                            HasSubstr("Host 1:  Bus: 03  Device: 00  Function: 00  120605_00_0A_FF  Update to: "
                                      "120605_00_0B_00  [####################] 100%  failed"),
                            "Progress: failed"));
}

TEST_F(ConsoleTest, OneHostIsLabelledHost) {
    auto ui = MakeConsole();
    MainWindow window(ui->WindowControls(), utility);
    window.ClearHostRows();
    ui->WindowControls().ShowMainWindow();
    TakeOutput();
    // The label follows the number of rows asked for here: the fixture still holds two hosts, yet
    // the single row has no number.
    window.ShowHostRows(1);
    EXPECT_THAT(Lines(TakeOutput()), ElementsAre(::testing::StartsWith("Host:  Bus: 03  Device: 00  Function: 00")));
}

TEST_F(ConsoleTest, HiddenWindowWritesItsChangesWhenShownAgain) {
    auto ui = MakeConsole();
    MainWindow window(ui->WindowControls(), utility);
    window.ClearHostRows();
    window.ShowWindow();
    window.ShowHostRows(2);
    TakeOutput();
    window.HideWindow();
    // The change is kept while the window is hidden. Showing the window again writes the one row
    // that differs from what was last written, without the title, the progress or Host 2.
    window.SetHostBarPosition(0, 50);
    EXPECT_EQ(TakeOutput(), "");
    window.ShowWindow();
    EXPECT_THAT(Lines(TakeOutput()), ElementsAre(HasSubstr("Host 1:")));
}

TEST_F(ConsoleTest, SilentModeWritesNothingOfTheWindowButBoxesStillShow) {
    auto ui = MakeConsole();
    ui->SetSilentMode(true);
    MainWindow window(ui->WindowControls(), utility);
    window.SetTitle(kMainWindowTitle);
    window.ClearHostRows();
    window.ShowWindow();
    window.ShowHostRows(2);
    window.SetHostBarPosition(0, 50);
    window.MarkOverallBarFailed();
    EXPECT_EQ(TakeOutput(), "");
    // Silence covers the window only. A box still has to reach the user, because it may carry the
    // reason why a run stopped.
    ui->ShowBox(WindowBox("Can't Find Firmware file !", "Error", BoxButtons::Ok, BoxIcon::Error));
    EXPECT_EQ(TakeOutput(), "[Error] Can't Find Firmware file !\n");
}

TEST_F(ConsoleTest, TerminalRedrawsTheWindowInPlaceWithColours) {
    auto ui = MakeConsole({true, true});
    MainWindow window(ui->WindowControls(), utility);
    window.SetTitle("T");
    window.ClearHostRows();
    window.ShowWindow();
    // The first drawing moves no cursor, since there is nothing above to replace. Each line is
    // erased before its text, so a shorter line leaves no tail of a longer one.
    EXPECT_EQ(TakeOutput(), "\x1b[2KT\n\x1b[2KProgress \x1b[32m[....................]\x1b[0m\n");
    window.ShowHostRows(1);
    window.SetHostBarColor(0, kBarBlue);
    const std::string redraw = TakeOutput();
    // rfind with position 0 is a "starts with" check. The first redraw goes back 2 lines (title
    // and progress). It then draws 3, so the redraw for the colour has to go back 3; a wrong count
    // would leave old lines behind or overwrite text above the window.
    EXPECT_EQ(redraw.rfind("\x1b[2F", 0), 0u) << redraw;  // back over the title and the progress
    EXPECT_THAT(redraw, HasSubstr("\x1b[3F"));             // then over the three lines with the row
    EXPECT_THAT(redraw, HasSubstr("\x1b[34m[....................]\x1b[0m   0%"));
    EXPECT_THAT(redraw, Not(HasSubstr("done")));

    // A box leaves the window above it; the next drawing starts below the box.
    ui->ShowBox(ApplicationBox("note"));
    window.SetHostBarPosition(0, 100);
    const std::string after = TakeOutput();
    // The title follows the box directly with no cursor move between them. Going back over the old
    // window here would overwrite the box.
    EXPECT_EQ(after.rfind("\x1b[1m[VLM318FWUpdate]\x1b[0m note\n\x1b[2KT\n", 0), 0u) << after;
}

TEST_F(ConsoleTest, ControlCharactersInTextsNeverReachTheTerminal) {
    auto ui = MakeConsole({true, false});
    ui->WindowControls().SetWindowTitle("a\x1b]0;evil\x07z\nnext");
    ui->WindowControls().ShowMainWindow();
    // The escape and bell characters are dropped and the printable rest stays, so "[2J" arrives as
    // plain text instead of clearing the screen. A line end inside the title becomes a blank,
    // which keeps the title on one line; those around the box text disappear.
    ui->ShowBox(ApplicationBox("\r\nfile\x1b[2J.bin\r\n"));
    const std::string text = TakeOutput();
    EXPECT_THAT(text, HasSubstr("a]0;evilz next\n"));
    EXPECT_THAT(text, HasSubstr("[VLM318FWUpdate] file[2J.bin\n"));
    EXPECT_THAT(text, Not(HasSubstr("\x1b]")));
    EXPECT_THAT(text, Not(HasSubstr("\x1b[2J")));
}

// One question with its whole input. The answers hold every line the user types, and running out
// of them is the end of the input.
struct BoxCase {
    const char* name;
    BoxButtons buttons;
    std::string answers;
    BoxAnswer expected;
    // How often the question must be asked: once, and once more after each answer that could not
    // be read.
    std::size_t prompts;
};

class ConsoleBoxTest : public ConsoleTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(ConsoleBoxTest, ReadsOneAnswerPerLine) {
    const BoxCase& c = GetParam();
    input.str(c.answers);
    auto ui = MakeConsole();
    EXPECT_EQ(ui->ShowBox(WindowBox("Question?", "Warning", c.buttons, BoxIcon::Exclamation)), c.expected);
    const std::string text = TakeOutput();
    EXPECT_EQ(text.rfind("[Warning] Question?\n", 0), 0u) << text;
    std::size_t prompts = 0;
    // Counts the prompts by the "? " they end with. The question's own "?" is followed by a line
    // end, so it does not match.
    for (std::size_t at = text.find("? ", 10); at != std::string::npos; at = text.find("? ", at + 1)) ++prompts;
    EXPECT_EQ(prompts, c.prompts) << text;
}

// An unreadable or empty answer asks again: "x", an empty line and "a" take three prompts. The end
// of the input never counts as consent: it gives Abort, or Cancel where there is no Abort.
// "retry?" is not accepted as "retry", so the second prompt meets the end. An Ok box returns
// without reading. The names become part of the test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConsoleBoxTest,
    ::testing::Values(BoxCase{"OkReadsNothing", BoxButtons::Ok, "c\n", BoxAnswer::Ok, 0},
                      BoxCase{"Retry", BoxButtons::AbortRetryIgnore, "r\n", BoxAnswer::Retry, 1},
                      BoxCase{"IgnoreWordAnyCase", BoxButtons::AbortRetryIgnore, "  Ignore \n", BoxAnswer::Ignore, 1},
                      BoxCase{"AbortAfterUnreadable", BoxButtons::AbortRetryIgnore, "x\n\na\n", BoxAnswer::Abort, 3},
                      BoxCase{"EndOfInputAborts", BoxButtons::AbortRetryIgnore, "", BoxAnswer::Abort, 1},
                      BoxCase{"EndAfterUnreadableAborts", BoxButtons::AbortRetryIgnore, "retry?\n", BoxAnswer::Abort,
                              2},
                      BoxCase{"OkByYes", BoxButtons::OkCancel, "y\n", BoxAnswer::Ok, 1},
                      BoxCase{"OkWithoutLineEnd", BoxButtons::OkCancel, "o", BoxAnswer::Ok, 1},
                      BoxCase{"Cancel", BoxButtons::OkCancel, "c\n", BoxAnswer::Cancel, 1},
                      BoxCase{"EndOfInputCancels", BoxButtons::OkCancel, "maybe\n", BoxAnswer::Cancel, 2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ConsoleTest, AnswersAreTakenInTurnAcrossQuestions) {
    // Two lines serve four boxes. The Ok box in the middle takes no line, so "i" is still there
    // for the next question, and the last question finds the end of the input and aborts.
    input.str("r\ni\n");
    auto ui = MakeConsole();
    const BoxRequest usb = WindowBox("USB?", "Information", BoxButtons::AbortRetryIgnore, BoxIcon::Information);
    EXPECT_EQ(ui->ShowBox(usb), BoxAnswer::Retry);
    EXPECT_EQ(ui->ShowBox(ApplicationBox("ok only")), BoxAnswer::Ok);
    EXPECT_EQ(ui->ShowBox(usb), BoxAnswer::Ignore);
    EXPECT_EQ(ui->ShowBox(usb), BoxAnswer::Abort);
}

// Piped answers are not echoed: without a line end the next text would follow
// the prompt on its line.
TEST_F(ConsoleTest, AnswerFromAPipeEndsThePromptLine) {
    input.str("x\nr\n");
    auto ui = MakeConsole();
    const BoxRequest usb = WindowBox("USB?", "Information", BoxButtons::AbortRetryIgnore, BoxIcon::Information);
    EXPECT_EQ(ui->ShowBox(usb), BoxAnswer::Retry);
    ui->ShowBox(ApplicationBox("next"));
    EXPECT_EQ(TakeOutput(), "[Information] USB?\n"
                            "(a)bort, (r)etry, (i)gnore? \n"
                            "(a)bort, (r)etry, (i)gnore? \n"
                            "[VLM318FWUpdate] next\n");
}

// A script that keeps stdout (or throws it away) still sees why a run failed.
TEST_F(ConsoleTest, ErrorBoxesGoToTheErrorStreamWhenOneIsSet) {
    std::ostringstream errors;
    auto ui = MakeConsole();
    ui->ShowBox(WindowBox("Can't Find Firmware file !", "Error", BoxButtons::Ok, BoxIcon::Error));
    EXPECT_EQ(TakeOutput(), "[Error] Can't Find Firmware file !\n");
    // From here on error boxes go to the error stream instead of the output, not to both. The box
    // shown before this call stays in the output, and information boxes keep going there.
    ui->SetErrorStream(errors);
    ui->ShowBox(WindowBox("Can't Find Firmware file !", "Error", BoxButtons::Ok, BoxIcon::Error));
    ui->ShowBox(WindowBox("Firmware(x) is last version!!", "Information", BoxButtons::Ok, BoxIcon::Information));
    EXPECT_EQ(errors.str(), "[Error] Can't Find Firmware file !\n");
    EXPECT_EQ(TakeOutput(), "[Information] Firmware(x) is last version!!\n");
}

TEST_F(ConsoleTest, AgreementShowsThePlainTextAndAsks) {
    test::TempDir dir;
    const std::string path = (dir / "License_Agreement.rtf").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the dialog reads it. The expected text holds nothing of the colour table or the
    // formatting words, and each \par ends a line.
    std::ofstream(path) << R"({\rtf1{\colortbl;\red200\green0\blue0;}\b Terms\b0\par {\cf1 Be careful.}\par})";
    struct Case {
        std::string answers;
        DialogResult expected;
    };
    for (const Case& c : {Case{"a\n", DialogResult::Ok}, Case{"no\n", DialogResult::Cancel},
                          Case{"?\n", DialogResult::Cancel}, Case{"", DialogResult::Cancel}}) {
        // str() replaces the text but leaves the stream's state alone. A case that read to the end
        // has set the end and fail flags, and without clear() the next console would see an ended
        // input at once.
        input.clear();
        input.str(c.answers);
        auto ui = MakeConsole();
        EXPECT_EQ(ui->RunAgreementDialog(path), c.expected) << c.answers;
        EXPECT_THAT(TakeOutput(), HasSubstr("[License Agreement] Please read the following license agreement\n\n"
                                            "Terms\nBe careful.\n\n(a)ccept, (c)ancel? "));
    }
}

TEST_F(ConsoleTest, MissingAgreementFileShowsABoxAndAnEmptyText) {
    test::TempDir dir;
    const std::string path = (dir / "License_Agreement.rtf").string();
    input.str("accept\n");
    auto ui = MakeConsole();
    // A file that cannot be opened does not end the dialog. The box about it reads no answer, so
    // "accept" is still there for the question under the empty text.
    EXPECT_EQ(ui->RunAgreementDialog(path), DialogResult::Ok);
    EXPECT_THAT(Lines(TakeOutput()), ElementsAre("[VLM318FWUpdate] Cannot open the file \"" + path + "\".",
                                                 "[License Agreement] Please read the following license agreement",
                                                 "", "", "(a)ccept, (c)ancel? "));
}

TEST_F(ConsoleTest, CautionAndRestartDialogs) {
    input.str("u\nc\n");
    auto ui = MakeConsole();
    EXPECT_EQ(ui->RunCautionDialog(), DialogResult::Ok);
    EXPECT_EQ(ui->RunCautionDialog(), DialogResult::Cancel);
    EXPECT_EQ(ui->RunCautionDialog(), DialogResult::Cancel);  // end of input
    const std::string caution = TakeOutput();
    EXPECT_THAT(caution, HasSubstr("[Warning] USB 3.0 Host Controller Firmware Update\nCAUTION!\n"
                                   "This Update firmware version is Older than Current one.\n"
                                   "if you are sure to updte it, please click \"Update\" to continue.\n"
                                   "if Not, please click \"Cancel\" to exit\n(u)pdate, (c)ancel? "));

    struct Case {
        std::string answers;
        bool succeeded;
        RestartDialogResult expected;
        const char* headline;
    };
    // Yes and no both return Ok and differ in the number, 1 or 0; only a question that got no
    // answer returns Cancel. The empty line before "yes" is passed over and does not count as a
    // choice. The flag for success changes the headline, not the caption.
    for (const Case& c : {Case{"y\n", true, {DialogResult::Ok, 1}, "Firmware Upgrade Successful!!"},
                          Case{"n\n", true, {DialogResult::Ok, 0}, "Firmware Upgrade Successful!!"},
                          Case{"\nyes\n", false, {DialogResult::Ok, 1}, "Restart Computer"},
                          Case{"", false, {DialogResult::Cancel, 0}, "Restart Computer"}}) {
        input.clear();
        input.str(c.answers);
        auto restartUi = MakeConsole();
        EXPECT_EQ(restartUi->RunRestartDialog(c.succeeded), c.expected) << c.answers;
        EXPECT_THAT(TakeOutput(), HasSubstr(std::string("[Restart Computer] ") + c.headline + "\n"));
    }
}

TEST_F(ConsoleTest, TimerTicksByTheClockOnTheLoopThread) {
    auto ui = MakeConsole();
    int ticks = 0;
    // The clock goes 149, 150, 750, 900. The tick is due at 150 and not one millisecond earlier.
    // At 750 several periods have passed, yet one tick runs and the second ProcessEvents adds
    // none. The next one has run by 900, and after StopTimer no time brings another.
    ui->StartTimer(Milliseconds(150), [&] { ++ticks; });
    EXPECT_EQ(ui->ProcessEvents(), 0u);
    clock.Advance(Milliseconds(149));
    ui->ProcessEvents();
    EXPECT_EQ(ticks, 0);
    clock.Advance(Milliseconds(1));
    ui->ProcessEvents();
    EXPECT_EQ(ticks, 1);
    clock.Advance(Milliseconds(600));  // late: one tick, not four
    ui->ProcessEvents();
    ui->ProcessEvents();
    EXPECT_EQ(ticks, 2);
    clock.Advance(Milliseconds(150));
    ui->ProcessEvents();
    EXPECT_EQ(ticks, 3);
    ui->StopTimer();
    clock.Advance(Milliseconds(1000));
    ui->ProcessEvents();
    EXPECT_EQ(ticks, 3);
}

// Returns the handler installed now. A null new action makes sigaction report the current one
// without changing it.
void (*CurrentHandler(int signalNumber))(int) {
    struct sigaction current {};
    sigaction(signalNumber, nullptr, &current);
    return current.sa_handler;
}

// Signals are raised only in this test process, with the console's handlers
// installed; the previous handlers are back when the console goes.
// The loop waits for its tick by the clock it was given: at a scaled time a
// clock minute passes in a real blink, and the loop must not sleep the
// minute in real time.
TEST_F(ConsoleTest, EventLoopWaitsForTheTickByItsClock) {
    ScaledClock fast(0.001);  // a clock minute is 60 real milliseconds
    ConsoleUserInterface ui(input, output, {}, fast);
    int ticks = 0;
    ui.StartTimer(Milliseconds(60'000), [&] {
        if (++ticks == 2) ui.RequestQuit(0);
    });
    // Far beyond the 120 real milliseconds the two ticks take: a loop that
    // waits real minutes is ended here, and the test fails on its code.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        // The predicate covers the case where the loop ends before this thread starts to wait: the
        // notification is then lost, but done is already true. After 20 real seconds the quit is
        // posted to the loop with 99, a code no tick uses, so the check below can tell the two
        // endings apart.
        if (!ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) ui.Post([&ui] { ui.RequestQuit(99); });
    });
    const int code = ui.RunEventLoop();
    {
        // Setting the flag under the mutex keeps the guard from missing it between its check and
        // its sleep. The guard must be joined before the test returns, because it uses the
        // console, the mutex and the flag by reference.
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    guard.join();
    EXPECT_EQ(code, 0) << "the loop slept the clock's milliseconds in real time";
    EXPECT_EQ(ticks, 2);
}

TEST_F(ConsoleTest, SignalsBecomeOneCloseRequestEach) {
    auto* const previousInt = CurrentHandler(SIGINT);
    {
        auto ui = MakeConsole();
        // The handlers must be in place before the first raise; the default action of SIGTERM and
        // SIGINT would end the test process.
        ASSERT_TRUE(ui->EnableCloseSignals());
        std::vector<CloseSource> closes;
        ui->SetCloseRequestHandler([&](CloseSource source) { closes.push_back(source); });
        std::raise(SIGTERM);
        ui->ProcessEvents();
        // Two interrupts before the events are processed give one close request, and the second
        // ProcessEvents finds nothing left.
        std::raise(SIGINT);
        std::raise(SIGINT);
        ui->ProcessEvents();
        ui->ProcessEvents();
        EXPECT_THAT(closes, ElementsAre(CloseSource::Terminate, CloseSource::Interrupt));
    }
    // The console was destroyed at the end of the block above, which is what puts the handler
    // back.
    EXPECT_EQ(CurrentHandler(SIGINT), previousInt);
}

TEST_F(ConsoleTest, EventLoopShowsTheWindowAndEndsWithTheQuitCode) {
    auto ui = MakeConsole();
    ASSERT_TRUE(ui->EnableCloseSignals());
    MainWindow window(ui->WindowControls(), utility);
    window.SetTitle(kMainWindowTitle);
    window.ClearHostRows();
    std::vector<CloseSource> closes;
    ui->SetCloseRequestHandler([&](CloseSource source) {
        closes.push_back(source);
        ui->RequestQuit(1);
    });
    // The signal comes before the loop runs and has to wait for it. The loop still writes the
    // window first, though nobody asked to show it, and then returns the code that the close
    // handler passed to RequestQuit.
    std::raise(SIGINT);
    EXPECT_EQ(ui->RunEventLoop(), 1);
    EXPECT_THAT(closes, ElementsAre(CloseSource::Interrupt));
    EXPECT_THAT(Lines(TakeOutput()), ElementsAre(kMainWindowTitle, "Progress: running"));
}

TEST_F(ConsoleTest, EventLoopRunsWorkPostedFromOtherThreads) {
    auto ui = MakeConsole();
    std::thread::id ranOn;
    std::thread worker([&] {
        // The work may be posted before or after the loop starts. Either way it must run on the
        // thread that runs the loop, here the test's own; if an early post were lost, the loop
        // would never end.
        ui->Post([&] {
            ranOn = std::this_thread::get_id();
            ui->RequestQuit(0);
        });
    });
    EXPECT_EQ(ui->RunEventLoop(), 0);
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(ConsoleTest, QuitEndsAPendingQuestionAsClosed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // nothing is ever written: the question would wait for ever
    ConsoleUserInterface ui(std::make_unique<FdLineInput>(fds[0]), output, {}, clock);
    // Starts with a value the test does not expect, so Abort can only come from the question
    // itself.
    BoxAnswer answer = BoxAnswer::Retry;
    std::thread master([&] {
        answer = ui.ShowBox(WindowBox("USB?", "Information", BoxButtons::AbortRetryIgnore, BoxIcon::Information));
    });
    // This may come before the question is asked or while it waits, and both must give Abort. The
    // write end stays open, so the read cannot end by itself. The join comes before the answer is
    // read, because the other thread writes it.
    ui.RequestQuit(1);
    master.join();
    EXPECT_EQ(answer, BoxAnswer::Abort);
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Cancel);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ConsoleTest, NothingIsAskedOrPrintedOnceTheToolIsEnding) {
    auto ui = MakeConsole();
    TakeOutput();
    ui->RequestQuit(1);
    // A question returns as closed and an Ok box as confirmed, so callers go on without waiting,
    // while nothing is printed. The extra parentheses keep the macro from splitting the braces at
    // their comma.
    EXPECT_EQ(ui->RunRestartDialog(true), (RestartDialogResult{DialogResult::Cancel, 0}));
    EXPECT_EQ(ui->ShowBox(ApplicationBox("Firmware Update Time Out, Fail!!!")), BoxAnswer::Ok);
    EXPECT_EQ(TakeOutput(), "");
}

// A signal raised in this test process while a question waits for input closes
// the question; the loop still gets the close request.
TEST_F(ConsoleTest, CloseSignalEndsAQuestionThatWaitsForInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // nothing is ever written
    {
        ConsoleUserInterface ui(std::make_unique<FdLineInput>(fds[0]), output, {}, clock);
        ASSERT_TRUE(ui.EnableCloseSignals());
        std::vector<CloseSource> closes;
        ui.SetCloseRequestHandler([&](CloseSource source) { closes.push_back(source); });
        // The signal is raised before the dialog opens, so the question finds it waiting and
        // closes. Closing the question does not use it up: ProcessEvents afterwards still hands
        // the request to the handler.
        std::raise(SIGINT);
        EXPECT_EQ(ui.RunAgreementDialog("/nonexistent/License_Agreement.rtf"), DialogResult::Cancel);
        ui.ProcessEvents();
        EXPECT_THAT(closes, ElementsAre(CloseSource::Interrupt));
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(FdLineInputTest, ReadsLinesUpToTheEndOfInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Three lines, the last without a line end. The carriage return stays part of its line. The
    // long line comes back cut to kMaxLineLength and its remainder is dropped, since the next read
    // gives "last" and not more x. The whole text fits the pipe's buffer, so the write does not
    // wait for a reader.
    const std::string data = "yes\r\n" + std::string(3000, 'x') + "\nlast";
    ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Closing the write end is what lets the reader see the end of the input; otherwise the last
    // reads would wait for ever.
    close(fds[1]);
    FdLineInput input(fds[0]);
    EXPECT_EQ(input.ReadLine(), "yes\r");
    EXPECT_EQ(input.ReadLine(), std::string(LineInput::kMaxLineLength, 'x'));
    EXPECT_EQ(input.ReadLine(), "last");
    EXPECT_EQ(input.ReadLine(), std::nullopt);
    close(fds[0]);
}

// The summary goes below the window on a terminal, and a redraw afterwards
// does not go back over it.
TEST_F(ConsoleTest, RunSummaryIsPrintedBelowTheWindowOneLinePerController) {
    auto ui = MakeConsole({true, false, 80});
    MainWindow window(ui->WindowControls(), utility);
    ui->WindowControls().ShowMainWindow();
    window.ShowHostRows(2);
    TakeOutput();
    ui->ShowRunSummary({"0000:03:00.0  a -> b  OK", "0000:04:00.0  a -> b  failed\x1b[2J at erase"});
    // An empty line sets the summary off from the window. The escape character is dropped from its
    // lines as well, which leaves "[2J" as text.
    EXPECT_EQ(TakeOutput(), "\n0000:03:00.0  a -> b  OK\n0000:04:00.0  a -> b  failed[2J at erase\n");
    window.SetHostBarPosition(0, 50);
    const std::string redrawn = TakeOutput();
    EXPECT_NE(redrawn.find("50%"), std::string::npos) << redrawn;
    // No cursor move back over the summary: the window starts a new block below it.
    EXPECT_EQ(redrawn.find("F\x1b[2K"), std::string::npos) << redrawn;
    // An empty summary writes nothing at all, not even the empty line before it.
    ui->ShowRunSummary({});
    EXPECT_EQ(TakeOutput(), "");
}

}  // namespace
}  // namespace vlm

/*
 * Tests the scripted front end that other tests use in place of a real one. A test queues expected
 * boxes and dialogs with their answers; a matching question consumes the next step, and a mismatch
 * fails the test and gets a closing answer. Questions, control changes, timer events and loop
 * events go into one call log. Ticks and close requests can be posted from another thread and run
 * on the thread that runs the loop or the pending tasks.
 */
#include "support/ScriptedUserInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vlm {
namespace {

using test::ScriptedUserInterface;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const BoxRequest kUsbBox = WindowBox("To upgrade FW, please remove any USB device, which is connected on USB3.0 port",
                                     "Information", BoxButtons::AbortRetryIgnore, BoxIcon::Information);

TEST(ScriptedUserInterfaceTest, AnswersFromTheScriptAndRecordsEveryCallInOrder) {
    ScriptedUserInterface ui;
    bool shown = false;
    ui.ExpectAgreement(DialogResult::Ok, "License_Agreement.rtf")
        .ExpectBox(kUsbBox, BoxAnswer::Retry)
        .ExpectBox(kUsbBox, BoxAnswer::Ignore, [&] { shown = true; })
        .ExpectCaution(DialogResult::Cancel)
        .ExpectRestart({DialogResult::Ok, 0}, true);

    EXPECT_EQ(ui.RunAgreementDialog("License_Agreement.rtf"), DialogResult::Ok);
    // Control changes need no script step but land in the same log, so their order relative to the
    // questions can be checked.
    ui.WindowControls().SetBarPosition(1033, 10);
    EXPECT_EQ(ui.ShowBox(kUsbBox), BoxAnswer::Retry);
    EXPECT_FALSE(shown);
    EXPECT_EQ(ui.ShowBox(kUsbBox), BoxAnswer::Ignore);
    EXPECT_TRUE(shown);
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Cancel);
    EXPECT_EQ(ui.RunRestartDialog(true), (RestartDialogResult{DialogResult::Ok, 0}));

    const std::string usb =
        "box Window \"Information\" AbortRetryIgnore Information \"To upgrade FW, please remove any USB device, "
        "which is connected on USB3.0 port\"";
    EXPECT_THAT(ui.Calls(), ElementsAre("agreement \"License_Agreement.rtf\" -> Ok", "pos 1033 10", usb + " -> Retry",
                                        usb + " -> Ignore", "caution -> Cancel",
                                        "restart succeeded=1 -> Ok restartNow=0"));
    // Counts the two boxes and leaves out the three dialogs.
    EXPECT_EQ(ui.Boxes().size(), 2u);
    EXPECT_EQ(ui.PendingSteps(), 0u);
}

TEST(ScriptedUserInterfaceTest, UnexpectedBoxFailsTheTestAndGetsTheClosingAnswer) {
    struct Case {
        BoxRequest box;
        BoxAnswer closing;
    };
    for (const Case& c : {Case{kUsbBox, BoxAnswer::Abort},
                          Case{WindowBox("q?", "Warning", BoxButtons::OkCancel, BoxIcon::Exclamation),
                               BoxAnswer::Cancel},
                          Case{ApplicationBox("Firmware Update Time Out, Fail!!!"), BoxAnswer::Ok}}) {
        ScriptedUserInterface ui;
        // Starts as Retry, which none of the cases expects, so an answer that was never assigned
        // would fail the comparison.
        BoxAnswer answer = BoxAnswer::Retry;
        // The macro captures the failure raised inside it and passes only if there is exactly one
        // and its message contains the given text.
        EXPECT_NONFATAL_FAILURE(answer = ui.ShowBox(c.box), "unexpected box");
        EXPECT_EQ(answer, c.closing);
    }
}

// The texts differ only in 0B against 0A. The mismatch does not consume the step, so it is still
// pending and VerifyScriptDone reports it.
TEST(ScriptedUserInterfaceTest, BoxWithOtherTextFailsAndKeepsTheScriptStep) {
    ScriptedUserInterface ui;
    ui.ExpectBox(ApplicationBox("Firmware(120605_00_0B_00) is last version!!\n"), BoxAnswer::Ok);
    EXPECT_NONFATAL_FAILURE(ui.ShowBox(ApplicationBox("Firmware(120605_00_0A_00) is last version!!\n")),
                            "the script expects next: box Application");
    EXPECT_EQ(ui.PendingSteps(), 1u);
    EXPECT_NONFATAL_FAILURE(ui.VerifyScriptDone(), "never asked for: box Application");
}

TEST(ScriptedUserInterfaceTest, DialogOfTheWrongKindOrHeadlineFails) {
    ScriptedUserInterface ui;
    // The second argument is the success flag the dialog must be called with. Neither the call
    // with false nor the caution dialog uses up this step, so the last call still finds it.
    ui.ExpectRestart({DialogResult::Ok, 1}, true);
    RestartDialogResult result{};
    EXPECT_NONFATAL_FAILURE(result = ui.RunRestartDialog(false), "unexpected restart succeeded=0");
    EXPECT_EQ(result.result, DialogResult::Cancel);
    EXPECT_NONFATAL_FAILURE(ui.RunCautionDialog(), "unexpected caution");
    EXPECT_EQ(ui.RunRestartDialog(true), (RestartDialogResult{DialogResult::Ok, 1}));
}

// The script is empty here, yet no failure is raised: once a quit is requested, questions get
// their closing answer without a script lookup.
TEST(ScriptedUserInterfaceTest, AfterQuitQuestionsCloseWithoutTheScript) {
    ScriptedUserInterface ui;
    ui.RequestQuit(1);
    EXPECT_EQ(ui.ShowBox(kUsbBox), BoxAnswer::Abort);
    EXPECT_EQ(ui.RunCautionDialog(), DialogResult::Cancel);
    EXPECT_EQ(ui.RunRestartDialog(true).result, DialogResult::Cancel);
    EXPECT_EQ(ui.QuitCode(), 1);
}

TEST(ScriptedUserInterfaceTest, TicksAndCloseRequestsRunOnTheLoopThread) {
    ScriptedUserInterface ui;
    const auto uiThread = std::this_thread::get_id();
    std::vector<std::thread::id> tickThreads;
    std::vector<CloseSource> closes;
    // Set before the second thread starts, so the handler is in place when the close request
    // arrives. It stops the timer before quitting, which puts "timer stop" last among the timer
    // calls.
    ui.SetCloseRequestHandler([&](CloseSource source) {
        closes.push_back(source);
        ui.StopTimer();
        ui.RequestQuit(1);
    });

    std::thread master([&] {
        // The callback is handed over on the second thread but runs on the loop's thread, so
        // tickThreads needs no lock.
        ui.StartTimer(Milliseconds(150), [&] { tickThreads.push_back(std::this_thread::get_id()); });
        ui.PostTimerTick();
        ui.PostTimerTick();
        ui.PostCloseRequest(CloseSource::Interrupt);
    });
    const int code = ui.RunEventLoop();
    // Must come before the thread object is destroyed, since destroying a joinable std::thread
    // ends the program.
    master.join();

    EXPECT_EQ(code, 1);
    EXPECT_THAT(closes, ElementsAre(CloseSource::Interrupt));
    EXPECT_THAT(tickThreads, ElementsAre(uiThread, uiThread));
    EXPECT_EQ(ui.TimerPeriod(), Milliseconds(150));
    EXPECT_THAT(ui.CallsStartingWith("loop"), ElementsAre("loop start", "loop end 1"));
    EXPECT_THAT(ui.CallsStartingWith("timer"),
                ElementsAre("timer start 150", "timer tick", "timer tick", "timer stop"));
}

// One tick is queued before the stop and one after it. Both are taken from the queue and counted
// as tasks, but neither reaches the callback, because the timer is no longer running when they
// execute.
TEST(ScriptedUserInterfaceTest, NoTickOnceTheTimerStopped) {
    ScriptedUserInterface ui;
    int ticks = 0;
    ui.StartTimer(Milliseconds(150), [&] { ++ticks; });
    ui.PostTimerTick();
    ui.StopTimer();
    ui.PostTimerTick();
    EXPECT_EQ(ui.RunPendingTasks(), 2u);
    EXPECT_EQ(ticks, 0);
    EXPECT_FALSE(ui.TimerRunning());
}

TEST(ScriptedUserInterfaceTest, WorkersMayCallAtOnce) {
    ScriptedUserInterface ui;
    constexpr std::size_t kWorkers = 4;
    constexpr std::size_t kSteps = 100;
    // The steps are identical, so it does not matter which worker asks first.
    for (std::size_t i = 0; i < kWorkers; ++i) ui.ExpectBox(ApplicationBox("done"), BoxAnswer::Ok);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        // The index is captured by value because the loop goes on changing w while the thread
        // runs. Each worker moves its own bar, so the final positions do not depend on how the
        // threads interleave.
        workers.emplace_back([&ui, w] {
            for (int p = 0; p <= static_cast<int>(kSteps); ++p) ui.WindowControls().SetBarPosition(control::kHostBars[w], p);
            ui.ShowBox(ApplicationBox("done"));
        });
    }
    for (auto& t : workers) t.join();
    // Positions 0 to 100 make 101 calls and the box one more, so each worker logs 102 and four log
    // 408.
    EXPECT_EQ(ui.Calls().size(), kWorkers * (kSteps + 2));
    for (ControlId bar : control::kHostBars) EXPECT_EQ(ui.Controls().Bar(bar).position, static_cast<int>(kSteps));
}

TEST(ScriptedUserInterfaceTest, SilentModeKeepsTheWindowHidden) {
    ScriptedUserInterface ui;
    ui.SetSilentMode(true);
    // Posted before a handler exists: the request waits in the queue and meets the handler once
    // the loop runs.
    ui.PostCloseRequest(CloseSource::CloseBox);
    ui.SetCloseRequestHandler([&](CloseSource) { ui.RequestQuit(1); });
    EXPECT_EQ(ui.RunEventLoop(), 1);
    ui.WindowControls().ShowMainWindow();
    EXPECT_FALSE(ui.Controls().IsWindowVisible());
    EXPECT_TRUE(ui.IsSilent());
}

}  // namespace
}  // namespace vlm

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>
#include <thread>

#include "QtTestSupport.h"
#include "common/RunContext.h"
#include "support/TempDir.h"
#include "ui/MainWindow.h"
#include "ui/qt/QtUserInterface.h"

namespace vlm {
namespace {

using test::ClickButton;
using test::ModalDriver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The UI thread runs the event loop while a worker calls the seam; the worker
// ends the loop when it is done, so nothing here depends on timing.
class QtThreadsTest : public ::testing::Test {
protected:
    QtThreadsTest() : display(ui.WindowControls(), utility) {
        for (std::size_t i = 0; i < kMaxHosts; ++i) {
            utility.Hosts[i].ucBus = static_cast<std::uint8_t>(i + 3);
            utility.Hosts[i].strVersion = "12060" + std::to_string(i) + "_00_0A_FF";
        }
        utility.firmwareImage.versionText = "120605_00_0B_00";
    }
    ~QtThreadsTest() override { EXPECT_THAT(test::TakeQtWarnings(), IsEmpty()); }

    // Runs the worker beside the event loop; returns the loop's exit code.
    int RunWithWorker(const std::function<void()>& work) {
        std::thread worker([&] { work(); });
        const int code = ui.RunEventLoop();
        worker.join();
        return code;
    }

    QString Text(ControlId id) { return qobject_cast<QLabel*>(ui.Window().Control(id))->text(); }

    QtUserInterface ui;
    CUtility utility;
    MainWindow display;
};

TEST_F(QtThreadsTest, WorkerDrivesRowsAndBarsSynchronously) {
    std::vector<int> readBack;
    const int code = RunWithWorker([&] {
        display.ClearHostRows();
        display.ShowHostRows(2);
        display.SetHostBarPosition(0, 40);
        readBack.push_back(ui.WindowControls().GetBarPosition(1033));
        display.SetHostBarColor(0, kBarBlue);
        display.SetHostBarPosition(1, 75);
        readBack.push_back(ui.WindowControls().GetBarPosition(1034));
        display.MarkHostBarFailed(1);
        display.MarkOverallBarFailed();
        readBack.push_back(ui.WindowControls().GetBarPosition(1000));
        ui.RequestQuit(1);
    });
    EXPECT_EQ(code, 1);
    EXPECT_THAT(readBack, ElementsAre(40, 75, 100));
    QtMainWindow& window = ui.Window();
    EXPECT_EQ(window.BarPosition(1033), 40);
    EXPECT_EQ(window.BarColorOf(1033), kBarBlue);
    EXPECT_EQ(window.BarColorOf(1034), kBarRed);
    EXPECT_EQ(window.BarColorOf(1000), kBarRed);
    EXPECT_FALSE(window.Control(1035)->isHidden() && window.Control(1034)->isHidden());
    EXPECT_TRUE(window.Control(1035)->isHidden());
    EXPECT_EQ(Text(1009), "Host 1:");
    EXPECT_EQ(Text(1018), "04");
}

TEST_F(QtThreadsTest, WorkerQuestionsAreAnsweredOnTheUiThread) {
    ModalDriver driver;
    std::vector<Qt::HANDLE> dialogThreads;
    auto onUi = [&](const char* button) {
        return [&, button](QWidget& modal) {
            dialogThreads.push_back(QThread::currentThreadId());
            ClickButton(modal, button);
        };
    };
    driver.Then(onUi("Cancel")).Then(onUi("Update")).Then(onUi("Finish"));
    BoxAnswer box = BoxAnswer::Ok;
    DialogResult caution = DialogResult::Cancel;
    RestartDialogResult restart;
    EXPECT_EQ(RunWithWorker([&] {
                  box = ui.ShowBox(WindowBox("Unplug?", "Warning", BoxButtons::OkCancel, BoxIcon::Exclamation));
                  caution = ui.RunCautionDialog();
                  restart = ui.RunRestartDialog(true);
                  ui.RequestQuit(0);
              }),
              0);
    EXPECT_EQ(box, BoxAnswer::Cancel);
    EXPECT_EQ(caution, DialogResult::Ok);
    EXPECT_EQ(restart, (RestartDialogResult{DialogResult::Ok, 1}));
    EXPECT_THAT(dialogThreads, ElementsAre(QThread::currentThreadId(), QThread::currentThreadId(),
                                           QThread::currentThreadId()));
}

TEST_F(QtThreadsTest, TicksAndCloseRequestsGoOnWhileAWorkerWaitsForAnAnswer) {
    std::atomic<int> ticks{0};
    std::vector<CloseSource> closes;
    ui.SetCloseRequestHandler([&](CloseSource source) { closes.push_back(source); });
    ui.StartTimer(Milliseconds(1), [&] { ++ticks; });
    ModalDriver driver;
    // The caution stays up until the timer has ticked a few times and the
    // window's close box was used.
    driver.Then(
        [&](QWidget& dialog) {
            ui.Window().close();
            ClickButton(dialog, "Update");
        },
        [&] { return ticks >= 3; });
    DialogResult caution = DialogResult::Cancel;
    RunWithWorker([&] {
        caution = ui.RunCautionDialog();
        ui.StopTimer();
        ui.RequestQuit(0);
    });
    EXPECT_EQ(caution, DialogResult::Ok);
    EXPECT_GE(ticks, 3);
    EXPECT_THAT(closes, ElementsAre(CloseSource::CloseBox));
}

// After a close that waited for the flash work, the window keeps the run's
// summary below its rows until the user closes it once more; that close ends
// the wait and is no new request.
TEST_F(QtThreadsTest, TheSummaryOfAClosedRunStaysUntilTheWindowIsClosedAgain) {
    std::vector<CloseSource> closes;
    ui.SetCloseRequestHandler([&](CloseSource source) { closes.push_back(source); });
    QString shown;
    QTimer closeWhenHeld;
    QObject::connect(&closeWhenHeld, &QTimer::timeout, [&] {
        if (!ui.SummaryHeld()) return;
        closeWhenHeld.stop();
        shown = ui.Window().RunSummary();
        EXPECT_TRUE(ui.Window().isVisible());
        EXPECT_TRUE(ui.Window().Control(control::kHostBars[1])->isVisible()) << "the rows stay in sight";
        ui.Window().CancelButton().click();
    });
    closeWhenHeld.start(1);
    EXPECT_EQ(RunWithWorker([&] {
                  display.ShowHostRows(2);
                  ui.ShowRunSummary({"0000:03:00.0  A -> B  OK", "0000:04:00.0  A -> B  skipped (a close request came first)"});
                  ui.HoldRunSummary();
                  ui.RequestQuit(1);
              }),
              1);
    EXPECT_EQ(shown, QStringLiteral("0000:03:00.0  A -> B  OK\n0000:04:00.0  A -> B  skipped (a close request came first)"));
    EXPECT_THAT(closes, IsEmpty());
}

TEST_F(QtThreadsTest, AHiddenWindowHoldsNoSummary) {
    ui.SetSilentMode(true);
    EXPECT_EQ(RunWithWorker([&] {
                  ui.HoldRunSummary();  // returns at once: nobody could close it
                  ui.RequestQuit(2);
              }),
              2);
}

TEST_F(QtThreadsTest, QuitClosesAWorkersOpenBoxAndLaterCallsReturnAtOnce) {
    ModalDriver driver;
    driver.Then([&](QWidget&) { ui.RequestQuit(3); });
    BoxAnswer first = BoxAnswer::Ok;
    BoxAnswer later = BoxAnswer::Ok;
    RestartDialogResult restart{DialogResult::Ok, 1};
    DialogResult caution = DialogResult::Ok;
    std::atomic<bool> workerDone{false};
    const int code = RunWithWorker([&] {
        first = ui.ShowBox(WindowBox("Retry?", "Error", BoxButtons::AbortRetryIgnore, BoxIcon::Error));
        // The loop may have ended already; none of these may wait for it.
        later = ui.ShowBox(WindowBox("Sure?", "Question", BoxButtons::OkCancel));
        caution = ui.RunCautionDialog();
        restart = ui.RunRestartDialog(true);
        display.SetOverallBarPosition(50);
        ui.StartTimer(Milliseconds(5), [] {});
        workerDone = true;
    });
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(workerDone);
    EXPECT_EQ(first, BoxAnswer::Abort);
    EXPECT_EQ(later, BoxAnswer::Cancel);
    EXPECT_EQ(caution, DialogResult::Cancel);
    EXPECT_EQ(restart.result, DialogResult::Cancel);
    EXPECT_EQ(ui.Window().BarPosition(1000), 0) << "dropped after the quit";
}

TEST_F(QtThreadsTest, TheFirstQuitCodeCounts) {
    EXPECT_EQ(RunWithWorker([&] {
                  ui.RequestQuit(7);
                  ui.RequestQuit(1);
              }),
              7);
}

TEST_F(QtThreadsTest, SignalsBecomeCloseRequests) {
    std::vector<CloseSource> closes;
    ui.SetCloseRequestHandler([&](CloseSource source) {
        closes.push_back(source);
        if (closes.size() == 2) ui.RequestQuit(0);
    });
    ui.StartTimer(Milliseconds(1), [&] {
        ui.StopTimer();
        std::raise(SIGINT);
        std::raise(SIGTERM);
    });
    EXPECT_EQ(ui.RunEventLoop(), 0);
    EXPECT_THAT(closes, ElementsAre(CloseSource::Interrupt, CloseSource::Terminate));
}

// The licence dialog and the restart prompt take a close request as their
// Cancel: the tool then ends as after Cancel (246 at the licence, the run's
// own code at the prompt), not as after a close of the window.
TEST_F(QtThreadsTest, SignalsAtTheLicenceAndTheRestartPromptAreTheirCancel) {
    test::TempDir dir;
    const std::string licence = (dir / "License_Agreement.rtf").string();
    std::ofstream(licence) << "{\\rtf1 Terms}";
    std::vector<CloseSource> closes;
    ui.SetCloseRequestHandler([&](CloseSource source) {
        closes.push_back(source);
        ui.RequestQuit(1);  // a request that missed the dialog must not leave it up for ever
    });
    ModalDriver driver;
    driver.Then([](QWidget&) { std::raise(SIGHUP); }).Then([](QWidget&) { std::raise(SIGTERM); });
    EXPECT_EQ(ui.RunAgreementDialog(licence), DialogResult::Cancel);
    EXPECT_EQ(ui.RunRestartDialog(true).result, DialogResult::Cancel);
    EXPECT_EQ(driver.Remaining(), 0u);
    EXPECT_THAT(closes, IsEmpty());
}

}  // namespace
}  // namespace vlm

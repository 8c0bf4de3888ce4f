#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Platform.h"
#include "common/ProcessEnd.h"
#include "common/RunContext.h"
#include "common/RunOptions.h"
#include "controller/CDazodudu.h"
#include "controller/InterruptibleControllerIo.h"
#include "devices/XhciDeviceState.h"
#include "diag/EventLog.h"
#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"
#include "ui/QuestionGate.h"
#include "ui/UnattendedLines.h"
#include "ui/UserInterface.h"
#include "upgrade/RunOutcome.h"
#include "upgrade/UpgradeRun.h"

namespace vlm {

inline constexpr const char* kWindowTitleFormat = "velmont XHCI Firmware Upgrade Tool %s";
inline constexpr const char* kLicenceFileName = "License_Agreement.rtf";
inline constexpr std::uint32_t kOverallTimerMs = 150;
inline constexpr std::uint32_t kCloseSettleMs = 500;
inline constexpr std::uint32_t kWriterPollMs = 10;
inline constexpr const char* kUpdateInProgressText =
    "The firmware update is in progress. The tool will close as soon as the controller being programmed is "
    "finished and protected again. Controllers not yet started are left as they were.";

// The tool as a whole: start-up, the master worker that carries the run, the
// window's timer tick and close handler, and the ends of the process.
class Application {
public:
    Application(Platform& platform, UserInterface& ui, const std::string& modulePath);
    // Waits for the master worker (and through the run for the workers).
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Start-up from the arguments after the program's path, then the event
    // loop; returns the process exit code (8-bit form).
    int Run(const std::vector<std::string>& arguments);

    // Start-up up to the start of the master worker. Returns the exit code
    // (8-bit form) when the process must end before the event loop.
    std::optional<int> OnInitDialog(const std::vector<std::string>& arguments);

    // Waits for the master worker and the per-host workers once the event
    // loop has ended, then ends what the process leaves behind (the
    // configuration file, the emulated board's files), so they show the
    // final state. Safe to call more than once.
    void JoinThreads();

    void MasterUpgradeThread();
    void OnTimer();
    void OnClose(CloseSource source);
    // Another instance asks this one to end (exit code 0); any thread. Waits,
    // like a close request, while a worker writes a flash.
    void OnEndRequest();
    // Cleans up once and ends the event loop with the code (first call counts).
    void ExitProgram(std::int32_t exitCode);

    // Where a silent run's lines go (standard error unless a test says otherwise).
    void SetUnattendedStream(std::ostream& errors) { unattendedLines_.SetStream(errors); }

    const RunOptions& Options() const { return options_; }
    const ProcessEnd& End() const { return processEnd_; }
    ProcessEnd& End() { return processEnd_; }
    // How the run ended, as far as it is known yet.
    const RunOutcome& Outcome() const { return outcome_; }
    CUtility& Context() { return context_; }
    bool RunFinished() const { return g_bRunFinished.load() != 0; }

private:
    ScanMode ChosenScanMode() const;
    void DeleteConfigFileIfPresent();
    void EnableControllersAndSetControlBits();
    void EndProcessEndActions();
    void CloseNow(int exitCode);
    void SayCloseEndsTheTool(CloseSource source);
    bool MayAskQuestions() const;
    void SayWhySilentRunFailed();
    void SayWhySilentRunDidNothing();
    // The run's result: the journal's records, and the file of /J.
    void WriteResultRecords();
    std::vector<std::string> RunSummaryLines() const;

    Platform& platform_;
    UserInterface& ui_;
    UnattendedLines unattendedLines_;
    RunOutcome outcome_;
    std::optional<int> exitCode_;
    RunOptions options_;
    // Declared before the run, which keeps a pointer to it.
    ProcessEnd processEnd_;
    // Every box and dialog of start-up, the run and the master worker goes
    // through it: none is shown once an end is accepted or while a request
    // waits, even in the moment before the front end quits.
    QuestionGate questions_;
    // The boxes that a silent run turns into lines on standard error.
    UnattendedBoxes notices_;
    CUtility context_;
    EventLogChannel eventLog_;
    InterruptibleControllerIo io_;
    XhciDeviceStateService deviceStates_;
    CDazodudu controller_;
    MainWindow window_;
    std::unique_ptr<UpgradeRun> run_;
    std::thread pMasterThread;
    std::atomic<std::uint8_t> g_bRunFinished{0};
    // While the master worker runs the run, it carries out a close request
    // that waited for the flash work itself, once the summary is shown.
    std::atomic<bool> masterCarriesEnd_{false};
    // The first close request, for the summary.
    std::atomic<int> firstCloseSource_{-1};
    std::once_flag processEndOnce_;
    std::once_flag silentFailureOnce_;
    std::once_flag silentNothingOnce_;
    std::once_flag resultRecordOnce_;
    std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    // The /J path made absolute before start-up changed the folder.
    std::string resultFilePath_;
};

}  // namespace vlm

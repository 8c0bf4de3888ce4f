#include "app/Application.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/CommandLine.h"
#include "devices/ControllerClaim.h"
#include "devices/ProgramInstances.h"
#include "upgrade/FileChecks.h"
#include "upgrade/ResultRecord.h"
#include "upgrade/VersionReports.h"

namespace vlm {

namespace {

constexpr const char* kLicenceDeclinedText = "the licence agreement was declined; nothing was updated";

// A box's text as one line of the record.
std::string UnattendedText(const std::string& text) {
    const std::string line = UnattendedLine(text);
    const std::string prefix = std::string(kApplicationTitle) + ": ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

// Start-up's checks of the file system must not show a box.
class SilentBoxes final : public MessageBoxes {
public:
    BoxAnswer ShowBox(const BoxRequest& box) override { return ClosingAnswer(box.buttons); }
};

// A wait of the claim is shown by the front end and left by a close request,
// which ends the process at once: nothing has been touched yet.
class StartUpWait final : public ClaimWaitObserver {
public:
    StartUpWait(UserInterface& ui, const ProcessEnd& end) : ui_(ui), end_(end) {}
    void WaitBegins(const std::string& line) override { ui_.ShowStartUpWait(line); }
    bool LeaveWait() override {
        ui_.DeliverPendingCloseRequests();
        return end_.EndAccepted();
    }

private:
    UserInterface& ui_;
    const ProcessEnd& end_;
};

}  // namespace

Application::Application(Platform& platform, UserInterface& ui, const std::string& modulePath)
    : platform_(platform),
      ui_(ui),
      unattendedLines_(std::cerr),
      questions_(ui, [this] { return processEnd_.QuestionsAllowed(); }),
      notices_(questions_, unattendedLines_, [this] { return options_.bSilent != 0; }),
      context_(modulePath),
      eventLog_(std::move(platform.eventSink)),
      io_(*platform.io),
      deviceStates_(*platform.devices, *platform.clock, &eventLog_),
      controller_(io_, *platform.clock, deviceStates_, &eventLog_, context_),
      window_(ui.WindowControls(), context_) {
    eventLog_.OpenEventSource();
    FlashWriterMark::InhibitShutdownWith(platform.inhibitor, &eventLog_);
    run_ = std::make_unique<UpgradeRun>(UpgradeRunServices{context_, options_, controller_, questions_, window_,
                                                           *platform.clock, &eventLog_, deviceStates_,
                                                           *platform.devices, *platform.usb,
                                                           *platform.firmwareTables, *platform.system, &io_,
                                                           *platform.savedBoardImages, &processEnd_, &notices_,
                                                           &outcome_, &unattendedLines_});
}

Application::~Application() {
    JoinThreads();
    FlashWriterMark::InhibitShutdownWith(nullptr, nullptr);
}

void Application::JoinThreads() {
    if (pMasterThread.joinable()) pMasterThread.join();
    SayWhySilentRunFailed();
    SayWhySilentRunDidNothing();
    run_.reset();
    // Every worker has ended: the outcome is final.
    WriteResultRecords();
    // A carry-over that was already under way when a close came may have
    // written the file after the close deleted it.
    DeleteConfigFileIfPresent();
    EndProcessEndActions();
}

int Application::Run(const std::vector<std::string>& arguments) {
    started_ = std::chrono::system_clock::now();
    // Set first, so a close request during start-up (the licence dialog) is
    // taken as that dialog's Cancel by the front end rather than lost.
    ui_.SetCloseRequestHandler([this](CloseSource source) { OnClose(source); });
    if (std::optional<int> early = OnInitDialog(arguments)) {
        exitCode_ = *early;
        return *early;
    }
    exitCode_ = ui_.RunEventLoop();
    return *exitCode_;
}

// A silent run that ends with a failure says why on standard error, in the
// words of the event log, unless it said so already (at start-up).
void Application::SayWhySilentRunFailed() {
    if (!options_.bSilent || !exitCode_ || *exitCode_ == 0) return;
    std::call_once(silentFailureOnce_, [this] {
        std::vector<std::string> lines = outcome_.FailureLines(context_, options_.bVerify != 0);
        if (lines.empty() && unattendedLines_.LinesWritten() == 0)
            lines.push_back("the tool ended with exit code " + std::to_string(*exitCode_));
        // A reason said already at its moment (a stop of start-up) is not said twice.
        for (const std::string& line : lines)
            if (!unattendedLines_.HasWritten(line)) unattendedLines_.Write(line);
    });
}

// A silent run that ends with 0 yet updated none of the controllers it found
// says why (USB devices answered Abort, another instance, a close request).
void Application::SayWhySilentRunDidNothing() {
    if (!options_.bSilent || !exitCode_ || *exitCode_ != 0 || options_.bOutputVersionText || options_.bVerify) return;
    std::call_once(silentNothingOnce_, [this] {
        if (outcome_.HostsBegun()) return;  // every controller handed to a worker ended OK
        const std::string why = outcome_.RunFailure().value_or("no controller was updated");
        if (!unattendedLines_.HasWritten(why)) unattendedLines_.Write(why);
    });
}

void Application::WriteResultRecords() {
    const std::optional<int> exitCode = exitCode_ ? exitCode_ : processEnd_.ExitCode();
    if (!exitCode) return;
    std::call_once(resultRecordOnce_, [this, &exitCode] {
        const RunEnd end{started_, std::chrono::system_clock::now(), *exitCode, options_.bSilent != 0,
                         options_.bVerify != 0};
        const nlohmann::ordered_json record = BuildResultRecord(outcome_, context_, end);
        // The event source was closed at the end; the result comes after it.
        const bool wasOpen = eventLog_.IsOpen();
        if (wasOpen || eventLog_.OpenEventSource()) {
            for (const EventRecord& entry : ResultJournalRecords(record)) eventLog_.ReportEvent(entry);
            if (!wasOpen) eventLog_.CloseEventSource();
        }
        if (resultFilePath_.empty()) return;
        if (std::string problem = WriteResultRecordFile(resultFilePath_, ResultRecordText(record)); !problem.empty())
            unattendedLines_.Write("the result record cannot be written to " + resultFilePath_ + " (" + problem + ")");
    });
}

std::optional<int> Application::OnInitDialog(const std::vector<std::string>& arguments) {
    ParseOutcome outcome = ReadCommandLine(options_, arguments);
    // A relative name is the caller's: start-up changes to the tool folder.
    if (options_.bResultFile && !options_.strResultFileName.empty())
        resultFilePath_ = AbsolutePath(options_.strResultFileName);
    if (outcome.stop) {
        outcome_.RunEnded(UnattendedText(outcome.box.text));
        questions_.ShowBox(outcome.box);
        // The parser tells /S also when it stopped before reading it; the
        // usage text is no failure.
        if (options_.bSilent) unattendedLines_.Write(outcome.box.text);
        ExitProgram(outcome.exitCode);
        return ToProcessExitCode(outcome.exitCode);
    }
    if (options_.bSilent) ui_.SetSilentMode(true);

    StartUpWait wait(ui_, processEnd_);
    ControllerClaim claim = ClaimControllers(*platform_.system, *platform_.clock, &wait);
    if (claim.outcome == ClaimOutcome::Left) return processEnd_.ExitCode().value_or(1);
    if (claim.outcome != ClaimOutcome::Claimed) {
        int code = claim.outcome == ClaimOutcome::EndSelf ? 0 : 1;
        outcome_.RunEnded(claim.message.empty() ? "another instance holds the controllers; nothing was updated"
                                                : UnattendedText(claim.message));
        if (!claim.message.empty()) notices_.ShowBox(ApplicationBox(claim.message));
        ExitProgram(code);
        return code;
    }
    window_.HideWindow();
    if (!context_.szExeFolder.empty() && chdir(context_.szExeFolder.c_str()) != 0)
        unattendedLines_.Write("cannot change to the tool folder " + context_.szExeFolder);
    window_.SetTitle(FormatEventText(kWindowTitleFormat, kToolVersionText));
    if (options_.bLogFile) {
        if (auto refused = RefuseDeviceReportName(context_, options_.strLogFileName, kLicenceFileName)) {
            outcome_.RunEnded(UnattendedText(refused->text));
            notices_.ShowBox(*refused);
            ExitProgram(1);
            return 1;
        }
    }

    if (!options_.bSilent && !options_.bMPVersion && !options_.bVerify &&
        questions_.RunAgreementDialog(kLicenceFileName) != DialogResult::Ok) {
        // No box for it; the line tells a script (or a log) why nothing happened.
        unattendedLines_.Write(kLicenceDeclinedText);
        outcome_.RunEnded(kLicenceDeclinedText);
        ExitProgram(result::kInvalidParameter);
        return ToProcessExitCode(result::kInvalidParameter);
    }

    io_.UnloadVlmIODriver();
    if (io_.LoadVlmIODriver() == 0) {
        std::string why = platform_.pci != nullptr ? platform_.pci->LastError() : std::string();
        // No box for this end: the line is all a user gets, with or without /S.
        const bool known = !why.empty();
        if (!known) why = "LoadVlmIODriver failed (" + ResultCodeText(result::kVlmIoError) + ")";
        outcome_.RunEnded(why);
        if (known || options_.bSilent) unattendedLines_.Write(why);
        ExitProgram(result::kVlmIoError);
        return ToProcessExitCode(result::kVlmIoError);
    }
    window_.ClearHostRows();
    if (options_.bReScan) RescanDevices(*platform_.devices);

    g_bRunFinished = 0;
    pMasterThread = std::thread([this] { MasterUpgradeThread(); });
    return std::nullopt;
}

ScanMode Application::ChosenScanMode() const {
    if (options_.bAssignPciAddress) return ScanMode::ScanOneAddress;
    if (options_.bRootPortSearch) return ScanMode::ScanBehindRootPort;
    return ScanMode::ScanAllBuses;
}

// One line per controller, and a line for a close request that came before
// the run was over (the rows alone would say the run went its course).
std::vector<std::string> Application::RunSummaryLines() const {
    std::vector<std::string> lines = outcome_.SummaryLines(context_, options_.bVerify != 0);
    const int source = firstCloseSource_.load();
    if (source >= 0)
        lines.push_back(std::string("the run was closed on request (") +
                        CloseSourceName(static_cast<CloseSource>(source)) + "); the tool ends with exit code " +
                        std::to_string(processEnd_.ExitCode().value_or(1)));
    return lines;
}

void Application::MasterUpgradeThread() {
    masterCarriesEnd_ = true;
    try {
        ui_.StartTimer(Milliseconds(kOverallTimerMs), [this] { OnTimer(); });
        deviceStates_.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
        ResultCode r = run_->RunFirmwareUpgrade(ChosenScanMode(), options_.ProductString());
        const int runExitCode = r == 0 ? 0 : 1;
        // From here a close request (at the restart prompt) ends with this code.
        processEnd_.SetRunExitCode(runExitCode);
        if (r == 0) {
            g_bRunFinished = 1;
        } else {
            for (std::uint8_t i = 0; i < context_.ucHostCount; ++i) controller_.Set_Control_Bit(context_.Hosts[i], true);
        }
        ui_.StopTimer();
        if (!options_.bSilent) {
            ui_.ShowRunSummary(RunSummaryLines());
            // The user closed the window while a flash was written; it
            // stays until closed once more, so what became of each
            // controller can be read.
            if (firstCloseSource_.load() >= 0 && processEnd_.RequestWaiting()) ui_.HoldRunSummary();
        }
        if (!options_.bSilent && !options_.bVerify && !options_.bNoRebootMessage && MayAskQuestions()) {
            RestartDialogResult restart = questions_.RunRestartDialog(context_.bUpgradeSucceeded != 0);
            if (restart.result == DialogResult::Ok && restart.bRestartNow == 1 && MayAskQuestions()) {
                window_.HideWindow();
                RestartComputer(*platform_.system);
            }
        }
        g_bRunFinished = 1;
        // The process never ends while a flash is worked on.
        while (processEnd_.FlashWorkGoingOn()) platform_.clock->PauseMs(kWriterPollMs);
        // A close that waited for the end of the run ends with the run's code.
        if (std::optional<int> waited = processEnd_.TakeDueRequest()) {
            CloseNow(*waited);
            return;
        }
        masterCarriesEnd_ = false;
        io_.UnloadVlmIODriver();
        ExitProgram(runExitCode);
    } catch (...) {
        // The window stays open until the user closes it (exit code 1).
        masterCarriesEnd_ = false;
    }
}

bool Application::MayAskQuestions() const { return processEnd_.QuestionsAllowed(); }

void Application::OnTimer() {
    window_.AdvanceOverallBar();
    // A request that waited for the flash work is the master worker's to
    // carry out while it runs: after the run's summary, not before it.
    if (masterCarriesEnd_) {
        if (processEnd_.RequestWaiting()) return;
    } else if (std::optional<int> waited = processEnd_.TakeDueRequest()) {
        CloseNow(*waited);
        return;
    }
    if (g_bRunFinished && !processEnd_.EndAccepted()) {
        EnableControllersAndSetControlBits();
        ExitProgram(0);
    }
}

void Application::EnableControllersAndSetControlBits() {
    deviceStates_.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    for (std::uint8_t i = 0; i < context_.ucHostCount; ++i) controller_.Set_Control_Bit(context_.Hosts[i], true);
}

void Application::OnClose(CloseSource source) {
    int none = -1;
    firstCloseSource_.compare_exchange_strong(none, static_cast<int>(source));
    switch (processEnd_.RequestClose()) {
        case ProcessEnd::Request::EndNow:
            SayCloseEndsTheTool(source);
            CloseNow(processEnd_.ExitCode().value_or(1));
            break;
        case ProcessEnd::Request::WaitsFirst:
            // Ending now would leave a flash half written or unprotected: the
            // request waits (the timer tick carries it out), and a second
            // request does not bypass that. The box belongs to the window,
            // which keeps the host rows in sight; a silent run says it in a line.
            // It is the one box shown while a request waits: past the gate.
            if (options_.bSilent) {
                unattendedLines_.Write(kUpdateInProgressText);
            } else {
                questions_.Ungated().ShowBox(WindowBox(kUpdateInProgressText, kApplicationTitle));
            }
            break;
        case ProcessEnd::Request::WaitsAgain:
        case ProcessEnd::Request::AlreadyEnding:
            break;
    }
}

// Once the workers were started every row may read OK, yet the tool ends
// with 1: the line (and the result record) says why, in every front end.
void Application::SayCloseEndsTheTool(CloseSource source) {
    const bool hostsBegun = outcome_.HostsBegun();
    if (!options_.bSilent && !hostsBegun) return;
    const std::string line = std::string("a close request (") + CloseSourceName(source) + ") ends the tool";
    unattendedLines_.Write(line);
    if (hostsBegun) outcome_.RunEnded(line);
}

void Application::OnEndRequest() {
    if (processEnd_.RequestEndFromOtherInstance() == ProcessEnd::Request::EndNow) {
        outcome_.RunEnded("another instance asked this one to end");
        CloseNow(processEnd_.ExitCode().value_or(0));
    }
}

// The end was accepted by the caller (ProcessEnd): no flash work goes on and
// none begins.
void Application::CloseNow(int exitCode) {
    DeleteConfigFileIfPresent();
    context_.bCancelRequested = 1;
    platform_.clock->PauseMs(kCloseSettleMs);
    ui_.RequestQuit(exitCode);
}

void Application::DeleteConfigFileIfPresent() {
    SilentBoxes silent;
    const std::string& path = context_.firmwareImage.configFilePath;
    if (!path.empty() && CheckFileExists(false, path, silent)) std::remove(path.c_str());
}

void Application::EndProcessEndActions() {
    std::call_once(processEndOnce_, [this] {
        if (platform_.onProcessEnd) platform_.onProcessEnd();
    });
}

void Application::ExitProgram(std::int32_t exitCode) {
    if (!processEnd_.AcceptEnd(ToProcessExitCode(exitCode))) return;
    DeleteConfigFileIfPresent();
    io_.UnloadVlmIODriver();
    platform_.system->UnlockControllers();
    eventLog_.CloseEventSource();
    ui_.RequestQuit(ToProcessExitCode(exitCode));
}

}  // namespace vlm

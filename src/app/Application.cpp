#include "app/Application.h"

#include <unistd.h>

#include <cstdio>

#include "app/CommandLine.h"
#include "devices/ControllerClaim.h"
#include "devices/ProgramInstances.h"
#include "upgrade/FileChecks.h"
#include "upgrade/VersionReports.h"

namespace vlm {

namespace {

// Start-up's checks of the file system must not show a box.
class SilentBoxes final : public MessageBoxes {
public:
    BoxAnswer ShowBox(const BoxRequest& box) override { return ClosingAnswer(box.buttons); }
};

}  // namespace

Application::Application(Platform& platform, UserInterface& ui, const std::string& modulePath)
    : platform_(platform),
      ui_(ui),
      context_(modulePath),
      eventLog_(std::move(platform.eventSink)),
      io_(*platform.io),
      deviceStates_(*platform.devices, *platform.clock, &eventLog_),
      controller_(io_, *platform.clock, deviceStates_, &eventLog_, context_),
      window_(ui.WindowControls(), context_) {
    eventLog_.OpenEventSource();
    FlashWriterMark::InhibitShutdownWith(platform.inhibitor, &eventLog_);
    run_ = std::make_unique<UpgradeRun>(UpgradeRunServices{context_, options_, controller_, ui_, window_,
                                                           *platform.clock, &eventLog_, deviceStates_,
                                                           *platform.devices, *platform.usb,
                                                           *platform.firmwareTables, *platform.system, &io_,
                                                           platform.savedBoardImages});
}

Application::~Application() {
    JoinThreads();
    FlashWriterMark::InhibitShutdownWith(nullptr, nullptr);
}

void Application::JoinThreads() {
    if (pMasterThread.joinable()) pMasterThread.join();
    run_.reset();
}

int Application::Run(const std::string& rawArguments) {
    if (std::optional<int> early = OnInitDialog(rawArguments)) return *early;
    ui_.SetCloseRequestHandler([this](CloseSource source) { OnClose(source); });
    return ui_.RunEventLoop();
}

std::optional<int> Application::OnInitDialog(const std::string& rawArguments) {
    JoinArguments(options_, rawArguments);
    ParseOutcome outcome = ParseCommandLine(options_);
    if (outcome.stop) {
        ui_.ShowBox(outcome.box);
        ExitProgram(outcome.exitCode);
        return ToProcessExitCode(outcome.exitCode);
    }
    if (options_.bSilent) ui_.SetSilentMode(true);

    ControllerClaim claim = ClaimControllers(*platform_.system, *platform_.clock);
    if (claim.outcome != ClaimOutcome::Claimed) {
        int code = claim.outcome == ClaimOutcome::EndSelf ? 0 : 1;
        if (!claim.message.empty() && !options_.bSilent) ui_.ShowBox(ApplicationBox(claim.message));
        if (!claim.message.empty() && options_.bSilent) std::fprintf(stderr, "VLM318FWUpdate: %s\n", claim.message.c_str());
        ExitProgram(code);
        return code;
    }
    window_.HideWindow();
    if (!context_.szExeFolder.empty() && chdir(context_.szExeFolder.c_str()) != 0)
        std::fprintf(stderr, "cannot change to the tool folder %s\n", context_.szExeFolder.c_str());
    window_.SetTitle(FormatEventText(kWindowTitleFormat, kToolVersionText));
    if (options_.bLogFile) {
        if (auto refused = RefuseDeviceReportName(context_, options_.strLogFileName, kLicenceFileName)) {
            ui_.ShowBox(*refused);
            ExitProgram(1);
            return 1;
        }
    }

    if (!options_.bSilent && !options_.bMPVersion && !options_.bVerify &&
        ui_.RunAgreementDialog(kLicenceFileName) != DialogResult::Ok) {
        ExitProgram(result::kInvalidParameter);
        return ToProcessExitCode(result::kInvalidParameter);
    }

    io_.UnloadVlmIODriver();
    if (io_.LoadVlmIODriver() == 0) {
        std::string why = platform_.pci != nullptr ? platform_.pci->LastError() : std::string();
        if (!why.empty()) std::fprintf(stderr, "VLM318FWUpdate: %s\n", why.c_str());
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

void Application::MasterUpgradeThread() {
    try {
        ui_.StartTimer(Milliseconds(kOverallTimerMs), [this] { OnTimer(); });
        deviceStates_.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
        ResultCode r = run_->RunFirmwareUpgrade(ChosenScanMode(), options_.ProductString());
        if (r == 0) {
            g_bRunFinished = 1;
        } else {
            for (std::uint8_t i = 0; i < context_.ucHostCount; ++i) controller_.Set_Control_Bit(context_.Hosts[i], true);
        }
        ui_.StopTimer();
        if (!options_.bSilent && !options_.bVerify && !options_.bNoRebootMessage) {
            RestartDialogResult restart = ui_.RunRestartDialog(context_.bUpgradeSucceeded != 0);
            if (restart.result == DialogResult::Ok && restart.bRestartNow == 1) {
                window_.HideWindow();
                RestartComputer(*platform_.system);
            }
        }
        g_bRunFinished = 1;
        // Workers given up on at the time limit fail their next command; the
        // process still never ends while one of them is inside a write.
        while (run_->AnyWorkerWriting()) platform_.clock->PauseMs(kWriterPollMs);
        io_.UnloadVlmIODriver();
        ExitProgram(r == 0 ? 0 : 1);
    } catch (...) {
        // The window stays open until the user closes it (exit code 1).
    }
}

void Application::OnTimer() {
    window_.AdvanceOverallBar();
    if (closePending_ && !run_->AnyWorkerWriting() && !FlashWriterMark::AnyHeld()) {
        CloseNow(pendingExitCode_);
        return;
    }
    if (g_bRunFinished && !exitStarted_) {
        EnableControllersAndSetControlBits();
        ExitProgram(0);
    }
}

void Application::EnableControllersAndSetControlBits() {
    deviceStates_.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    for (std::uint8_t i = 0; i < context_.ucHostCount; ++i) controller_.Set_Control_Bit(context_.Hosts[i], true);
}

void Application::OnClose(CloseSource /*source*/) {
    if (exitStarted_) return;
    if (run_->AnyWorkerWriting() || FlashWriterMark::AnyHeld()) {
        // Ending now would leave a flash half written: the request waits until
        // no worker writes (the timer tick carries it out), and a second
        // request does not bypass that.
        // The box belongs to the window, which keeps the host rows in sight;
        // a silent run shows nothing.
        if (!closePending_.exchange(true) && !options_.bSilent)
            ui_.ShowBox(WindowBox(kUpdateInProgressText, kApplicationTitle));
        return;
    }
    CloseNow(1);
}

void Application::OnEndRequest() {
    if (exitStarted_) return;
    pendingExitCode_ = 0;
    if (run_->AnyWorkerWriting() || FlashWriterMark::AnyHeld()) {
        closePending_ = true;
        return;
    }
    CloseNow(0);
}

void Application::CloseNow(int exitCode) {
    if (exitStarted_.exchange(true)) return;
    DeleteConfigFileIfPresent();
    context_.bCancelRequested = 1;
    platform_.clock->PauseMs(kCloseSettleMs);
    EndProcessEndActions();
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
    if (exitStarted_.exchange(true)) return;
    DeleteConfigFileIfPresent();
    io_.UnloadVlmIODriver();
    platform_.system->UnlockControllers();
    eventLog_.CloseEventSource();
    EndProcessEndActions();
    ui_.RequestQuit(ToProcessExitCode(exitCode));
}

}  // namespace vlm

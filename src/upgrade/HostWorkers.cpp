#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "common/RunContext.h"
#include "common/RunOptions.h"
#include "controller/CDazodudu.h"
#include "devices/ProgramInstances.h"
#include "platform/Clock.h"
#include "ui/MainWindow.h"
#include "upgrade/FileChecks.h"
#include "upgrade/UpgradeRun.h"
#include "ui/UserInterface.h"

namespace vlm {

namespace {

// Row progress positions of a worker.
constexpr int kBarLocked = 10;
constexpr int kBarIdentified = 12;
constexpr int kBarFlashDone = 25;
constexpr int kBarSettled = 33;
constexpr int kBarVersionChecked = 50;
constexpr int kBarFull = 100;

// The steps Update_Firmware names that are not the work itself.
constexpr const char* kEraseStep = "erase";
constexpr const char* kProtectStep = "protect";
constexpr const char* kRestartStep = "restart";

// Which step of an update failed, from the steps Update_Firmware names: where
// the first failed attempt stopped. A later attempt's erase that fails at once
// because the controller still does not answer is not what failed, nor are
// the protect and restart that end every update, unless the attempts were
// done and protecting failed.
class FlashSteps {
public:
    // The step to record for the one Update_Firmware names now.
    std::string Next(const std::string& step) {
        if (step == kEraseStep && !workStep_.empty() && firstFailure_.empty()) firstFailure_ = workStep_;
        last_ = step;
        if (step == kRestartStep) return Failed();
        if (step != kProtectStep) workStep_ = step;
        return step;
    }
    // Empty when no step was named: the update failed before it began.
    std::string Failed() const {
        if (!firstFailure_.empty()) return firstFailure_;
        return last_ == kProtectStep ? last_ : workStep_;
    }
    // Erased, and the attempts did not all end well: no whole image.
    bool LeftFlashUnfinished() const { return !workStep_.empty() && Failed() != kProtectStep; }

private:
    std::string workStep_;      // the last step of the work itself
    std::string firstFailure_;  // where the first failed attempt stopped
    std::string last_;
};

}  // namespace

int UpgradeRun::HostWorkerThread(HostWorkerParam& param) {
    const std::uint8_t index = param.ucHostIndex;
    int exitCode = 0;
    try {
        s_.window.SetHostBarPosition(index, 0);
        ResultCode r = s_.options.bVerify ? VerifyHost(index, param.strConfigPath)
                                          : UpdateHost(index, param.strConfigPath);
        ResultCode check = r;
        if (r == 0) {
            exitCode = 1;
            std::array<std::uint8_t, 6> ignored{};
            check = s_.controller.GetFirmwareVersion(s_.context.Hosts[index], ignored);
        }
        s_.window.SetHostBarPosition(index, kBarVersionChecked);
        s_.clock.PauseMs(kWorkerSettleMs);
        // The row says what the summary says.
        if (OutcomeRecord().Host(index).result == HostResult::Skipped) {
            s_.window.MarkHostBarSkipped(index);
        } else {
            s_.window.SetHostBarColor(index, check == 0 ? kBarBlue : kBarRed);
            s_.window.SetHostBarPosition(index, kBarFull);
        }
    } catch (...) {
        // A worker hit by an unexpected fault ends as failed at once, so the run
        // does not wait for its time limit; the lock was released on the way out.
        bHostOK[index] = 0;
        OutcomeRecord().HostFailed(index, "unexpected fault", result::kIoError);
        exitCode = 0;
    }
    param.ucState = 1;
    return exitCode;
}

ResultCode UpgradeRun::UpdateHost(std::uint8_t hostIndex, std::string configPath) {
    return UpdateOrVerifyHost(hostIndex, configPath, false);
}

ResultCode UpgradeRun::VerifyHost(std::uint8_t hostIndex, std::string configPath) {
    return UpdateOrVerifyHost(hostIndex, configPath, true);
}

ResultCode UpgradeRun::UpdateOrVerifyHost(std::uint8_t hostIndex, const std::string& configPath, bool verify) {
    const auto started = s_.clock.Now();
    const ResultCode r = UpdateOrVerifyTimed(hostIndex, configPath, verify);
    OutcomeRecord().HostDuration(
        hostIndex, std::chrono::duration_cast<std::chrono::milliseconds>(s_.clock.Now() - started).count());
    return r;
}

ResultCode UpgradeRun::UpdateOrVerifyTimed(std::uint8_t hostIndex, const std::string& configPath, bool verify) {
    RunOutcome& outcome = OutcomeRecord();
    const auto notBegun = [this, &outcome, hostIndex] {
        const bool closed = EndAccepted() || End().RequestWaiting();
        outcome.HostSkipped(hostIndex, closed ? "a close request came first" : "the run stopped before its turn",
                            closed ? skip::kCloseRequest : skip::kRunStopped);
        return result::kIoError;
    };
    // A worker the run has given up on does not start.
    if (End().NewFlashWorkStopped() || EndAccepted()) return notBegun();
    if (!CheckFileExists(true, configPath, s_.ui)) {
        outcome.HostFailed(hostIndex, "CheckFileExists", result::kIoError, "configuration file " + configPath);
        return result::kIoError;
    }

    std::unique_lock lock(csUpdateLock);
    ResultCode r = result::kIoError;
    {
        // Nor does one that got the lock after the time limit or a close: the
        // flash is left as it was. Once begun, the work is finished before the
        // process may end.
        FlashWork work(End());
        if (!work.Begun() || s_.context.bCancelRequested) return notBegun();
        r = WorkOnFlash(hostIndex, verify);
    }
    bHostOK[hostIndex] = 0;
    if (r != 0) return r;
    // Finished and protected: the first controller's saved copy has served.
    if (!verify && hostIndex == 0) ForgetBoardCopy();

    HostInfo& host = s_.context.Hosts[hostIndex];
    const FirmwareImage& image = s_.context.firmwareImage;
    s_.window.SetHostBarPosition(hostIndex, kBarFlashDone);
    s_.clock.PauseMs(kWorkerSettleMs);
    s_.window.SetHostBarPosition(hostIndex, kBarSettled);
    // The flash was compared byte for byte; the controller runs its old
    // firmware until the next reboot, so its running version says nothing.
    if (!verify && host.firmwareRestartDeferred) {
        bHostOK[hostIndex] = 1;
        outcome.HostSucceeded(hostIndex);
        return result::kSuccess;
    }

    std::array<std::uint8_t, 6> version{};
    r = s_.controller.GetFirmwareVersion(host, version);
    if (r != 0) {
        outcome.HostFailed(hostIndex, "GetFirmwareVersion", r, "version check");
        return r;
    }
    host.strVersion = FormatVersionText(version);
    outcome.HostVersionAfter(hostIndex, host.strVersion);
    s_.window.SetHostBarPosition(hostIndex, kBarVersionChecked);
    r = EqualsIgnoringCase(host.strVersion, image.versionText) ? result::kSuccess : result::kFwUnmatch;
    bHostOK[hostIndex] = r == 0 ? 1 : 0;
    if (r == 0) {
        outcome.HostSucceeded(hostIndex);
    } else {
        outcome.HostFailed(hostIndex, "", r, "version check");
    }
    return r;
}

// Identification, then programming or comparing, and the flash protected again.
ResultCode UpgradeRun::WorkOnFlash(std::uint8_t hostIndex, bool verify) {
    HostInfo& host = s_.context.Hosts[hostIndex];
    const FirmwareImage& image = s_.context.firmwareImage;

    s_.window.SetHostBarPosition(hostIndex, kBarLocked);
    RunOutcome& outcome = OutcomeRecord();
    outcome.HostStep(hostIndex, "identify");
    FlashPart part = s_.controller.Identify_SPIRom(host);
    if (!part.IsIdentified()) {
        outcome.HostFailed(hostIndex, "Identify_SPIRom", result::kIoError);
        return result::kIoError;
    }
    unprotected_[hostIndex] = true;
    outcome.HostFlashPart(hostIndex, std::string(part.partName.data(), strnlen(part.partName.data(), part.partName.size())));
    s_.window.SetHostBarPosition(hostIndex, kBarIdentified);

    if (!verify) return ProgramFlash(hostIndex, part);
    std::span<const std::uint8_t> buffer(image.buffer.data(), image.buffer.size());
    outcome.HostStep(hostIndex, "compare");
    outcome.HostAttemptBegun(hostIndex);
    const ResultCode r = s_.controller.Verify_Firmware(host, part, buffer, image.length);
    if (r != 0) outcome.HostFailed(hostIndex, "Verify_Firmware", r);
    ProtectAgain(hostIndex);
    return r;
}

// From the erase to the protection the process counts as writing: other
// instances leave it alone and the machine is kept from shutting down.
// Identification and comparison change no flash byte and are not writing.
ResultCode UpgradeRun::ProgramFlash(std::uint8_t hostIndex, const FlashPart& part) {
    HostInfo& host = s_.context.Hosts[hostIndex];
    const FirmwareImage& image = s_.context.firmwareImage;
    RunOutcome& outcome = OutcomeRecord();
    FlashWriterMark mark(s_.system);
    std::span<const std::uint8_t> buffer(image.buffer.data(), image.buffer.size());
    FlashSteps steps;
    if (hostIndex == 0) firstUpdateBegan_ = true;
    const ResultCode r = s_.controller.Update_Firmware(hostIndex, host, part, buffer, image.length,
                                                       [this, &outcome, &steps, hostIndex](const std::string& step) {
                                                           if (step == kEraseStep) outcome.HostAttemptBegun(hostIndex);
                                                           outcome.HostStep(hostIndex, steps.Next(step));
                                                           s_.window.SetHostStep(hostIndex, step);
                                                       });
    s_.window.SetHostStep(hostIndex, "");
    // A successful update ends protected; every other outcome is protected here.
    if (r == 0) {
        unprotected_[hostIndex] = false;
        return r;
    }
    outcome.HostFailed(hostIndex, "Update_Firmware", r, steps.Failed());
    // A controller that stopped answering for a moment (the kernel's I/O
    // errors) may answer again soon: its flash must not stay unprotected.
    const bool protectedAgain = ProtectAgain(hostIndex, kProtectPatience);
    if (steps.LeftFlashUnfinished()) NoteUnfinishedFlash(hostIndex, steps.Failed(), protectedAgain);
    return r;
}

}  // namespace vlm

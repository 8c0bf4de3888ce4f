#include <mutex>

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

// Counts this process's workers that are writing a flash while it lives.
class WritingScope {
public:
    WritingScope(std::atomic<int>& writers, SystemServices& system) : writers_(writers), mark_(system) { ++writers_; }
    ~WritingScope() { --writers_; }
    WritingScope(const WritingScope&) = delete;
    WritingScope& operator=(const WritingScope&) = delete;

private:
    std::atomic<int>& writers_;
    FlashWriterMark mark_;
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
        s_.window.SetHostBarColor(index, check == 0 ? kBarBlue : kBarRed);
        s_.window.SetHostBarPosition(index, kBarFull);
    } catch (...) {
        // A worker hit by an unexpected fault ends as failed at once, so the run
        // does not wait for its time limit; the lock was released on the way out.
        bHostOK[index] = 0;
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
    // A worker the run has given up on does not start.
    if (abandoned_) return result::kIoError;
    if (!CheckFileExists(true, configPath, s_.ui)) return result::kIoError;

    std::unique_lock lock(csUpdateLock);
    // Nor does one that got the lock after the run was given up or closed.
    if (abandoned_ || s_.context.bCancelRequested) return result::kIoError;
    HostInfo& host = s_.context.Hosts[hostIndex];
    const FirmwareImage& image = s_.context.firmwareImage;
    ResultCode r = result::kSuccess;
    auto finish = [&](ResultCode outcome) {
        bHostOK[hostIndex] = outcome == 0 ? 1 : 0;
        return outcome;
    };

    s_.window.SetHostBarPosition(hostIndex, kBarLocked);
    FlashPart part = s_.controller.Identify_SPIRom(host);
    if (!part.IsIdentified()) return finish(result::kIoError);
    s_.window.SetHostBarPosition(hostIndex, kBarIdentified);

    std::span<const std::uint8_t> buffer(image.buffer.data(), image.buffer.size());
    if (verify) {
        r = s_.controller.Verify_Firmware(host, part, buffer, image.length);
    } else {
        WritingScope writing(writers_, s_.system);
        r = s_.controller.Update_Firmware(hostIndex, host, part, buffer, image.length,
                                          [this, hostIndex](const std::string& step) {
                                              s_.window.SetHostStep(hostIndex, step);
                                          });
        s_.window.SetHostStep(hostIndex, "");
    }
    if (r != 0) return finish(r);

    s_.window.SetHostBarPosition(hostIndex, kBarFlashDone);
    s_.clock.PauseMs(kWorkerSettleMs);
    s_.window.SetHostBarPosition(hostIndex, kBarSettled);

    std::array<std::uint8_t, 6> version{};
    r = s_.controller.GetFirmwareVersion(host, version);
    if (r != 0) return finish(r);
    host.strVersion = FormatVersionText(version);
    s_.window.SetHostBarPosition(hostIndex, kBarVersionChecked);
    return finish(EqualsIgnoringCase(host.strVersion, image.versionText) ? result::kSuccess : result::kFwUnmatch);
}

}  // namespace vlm

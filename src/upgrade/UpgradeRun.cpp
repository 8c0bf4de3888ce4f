#include "upgrade/UpgradeRun.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>

#include "common/RunContext.h"
#include "common/RunOptions.h"
#include "controller/CDazodudu.h"
#include "controller/InterruptibleControllerIo.h"
#include "devices/MountedStorageNotice.h"
#include "devices/UsbPortCheck.h"
#include "devices/XhciInterfaces.h"
#include "diag/EventLog.h"
#include "image/FirmwareFile.h"
#include "image/Sha256.h"
#include "platform/Clock.h"
#include "platform/DeviceStateService.h"
#include "platform/PciNaming.h"
#include "ui/DialogTexts.h"
#include "ui/MainWindow.h"
#include "ui/UnattendedLines.h"
#include "ui/UserInterface.h"
#include "upgrade/BoardCheck.h"
#include "upgrade/ConfigCarryOver.h"
#include "upgrade/ImageSearch.h"
#include "upgrade/LeftoverFiles.h"
#include "upgrade/SavedBoardImage.h"
#include "upgrade/VersionReports.h"

namespace vlm {

namespace {

constexpr const char* kRunOperation = "CVLM318FWUpdateDlg::RunFirmwareUpgrade";
constexpr const char* kNotReadyText =
    "Your Host Device is not ready, Firmware Upgrade Failed!!!, Please reboot your PC tnen try again!!!";
constexpr const char* kClosedText = "a close request ended the run";
constexpr const char* kUsbDevicesLeftText =
    "USB devices are plugged into the controllers' ports and the question was answered Abort (or not at all); "
    "nothing was updated";
// The event type of a notice that reports no failure.
constexpr std::uint16_t kInformationEventType = 4;

// Where discovery looked, for the line that says it found nothing.
std::string ScanPlace(ScanMode mode, const RunOptions& options) {
    switch (mode) {
        case ScanMode::ScanOneAddress:
            return "at " + FormatPciFunctionName(options.ucBus, options.ucDevice, options.ucFunction);
        case ScanMode::ScanBehindRootPort: return "behind the PCI root port";
        case ScanMode::ScanAllBuses: break;
    }
    return "on the PCI bus";
}

// Every text that the tool's version order looks at: the fields of a version
// text joined without their separators (at most four fields).
std::string JoinVersionFields(const std::string& text) {
    std::string joined;
    std::size_t fields = 0;
    std::size_t start = 0;
    while (start <= text.size() && fields < 4) {
        std::size_t end = text.find('_', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {  // runs of separators count as one, as a tokeniser reads them
            joined += text.substr(start, end - start);
            ++fields;
        }
        start = end + 1;
    }
    return joined;
}

struct VersionParts {
    std::int32_t high = 0;
    std::uint32_t low = 0;
};

VersionParts SplitVersion(const std::string& text) {
    std::string joined = JoinVersionFields(text);
    std::string high = joined.substr(0, std::min<std::size_t>(4, joined.size()));
    std::string low = joined.size() > 8 ? joined.substr(joined.size() - 8) : joined;
    return VersionParts{ParseHexText(high), static_cast<std::uint32_t>(ParseHexText(low))};
}

// The carry-over's reads of the first host, with each identification (which
// removes the write protection) reported to the run.
class NotingFlashReader final : public FlashReader {
public:
    NotingFlashReader(CDazodudu& controller, std::function<void(const HostInfo&)> onIdentify)
        : inner_(controller), onIdentify_(std::move(onIdentify)) {}
    std::optional<CardIdentity> IdentifyCard(const HostInfo& host) override {
        std::optional<CardIdentity> card = inner_.IdentifyCard(host);
        if (card) onIdentify_(host);
        return card;
    }
    int ReadFlash(const HostInfo& host, std::uint32_t length, std::vector<std::uint8_t>& output) override {
        return inner_.ReadFlash(host, length, output);
    }

private:
    ControllerFlashReader inner_;
    std::function<void(const HostInfo&)> onIdentify_;
};

}  // namespace

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool RunsNoFirmware(const std::string& hostVersion) {
    const std::string joined = JoinVersionFields(hostVersion);
    return joined.size() == 12 &&
           std::all_of(joined.begin(), joined.end(), [](char c) { return c == 'F' || c == 'f'; });
}

bool IsImageOlderThanHost(const std::string& hostVersion, const std::string& imageVersion) {
    VersionParts host = SplitVersion(hostVersion);
    VersionParts image = SplitVersion(imageVersion);
    return host.high > image.high || (host.high == image.high && host.low > image.low);
}

UpgradeRun::UpgradeRun(UpgradeRunServices services)
    : s_(services), ownLines_(services.lines == nullptr ? std::make_unique<UnattendedLines>(std::cerr) : nullptr) {}

UpgradeRun::~UpgradeRun() {
    // A worker that programs a controller which answers finishes first.
    AbandonUnfinishedWorkers();
    JoinWorkers();
}

void UpgradeRun::JoinWorkers() {
    for (auto& thread : pHostThread)
        if (thread.joinable()) thread.join();
}

std::int64_t UpgradeRun::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(s_.clock.Now()).count();
}

ResultCode UpgradeRun::RunFirmwareUpgrade(ScanMode mode, const std::string& productString) {
    ResultCode r = result::kIoError;
    try {
        r = RunSteps(mode, productString);
    } catch (...) {
        // An unexpected fault anywhere in the run is a general failure.
        r = RunFails(result::kIoError, "an unexpected fault ended the run");
    }
    try {
        ProtectEveryOpenedFlash();
        // A copy saved for an erase that never came would stand for an
        // update in progress that is not.
        if (copySavedByThisRun_ && !firstUpdateBegan_) ForgetBoardCopy();
        SayDriverNotes();
        SayHowToFinish();
    } catch (...) {
        // Logged where it failed; the run's result stands.
    }
    // Every worker has drawn its row's last state before the run's end is
    // told: a summary printed while a row still changes would disagree with it.
    JoinWorkers();
    return r;
}

MessageBoxes& UpgradeRun::Notices() const { return s_.notices != nullptr ? *s_.notices : s_.ui; }

ResultCode UpgradeRun::RunFails(ResultCode code, const std::string& why) {
    OutcomeRecord().RunFailed(why + " (" + ResultCodeText(code) + ")");
    return code;
}

// The host table holds four; a fifth controller is named, never updated.
void UpgradeRun::SayControllersLeftAlone() {
    const std::vector<std::string> leftAlone = s_.controller.ControllersLeftAlone();
    OutcomeRecord().ControllersLeftAlone(leftAlone);
    std::string names;
    for (const std::string& name : leftAlone) names += (names.empty() ? "" : ", ") + name;
    if (!names.empty()) SayNotice("at most four controllers; " + names + " left alone");
}

UnattendedLines& UpgradeRun::Lines() const { return s_.lines != nullptr ? *s_.lines : *ownLines_; }

void UpgradeRun::SayNotice(const std::string& text) const {
    if (s_.options.bSilent) {
        Lines().Write(text);
    } else {
        s_.window.SetStatusText(text);
    }
}

void UpgradeRun::SayDriverNotes() {
    for (std::uint8_t i = 0; i < s_.context.ucHostCount && i < kMaxHosts; ++i) {
        HostInfo& host = s_.context.Hosts[i];
        const std::string name = FormatPciFunctionName(host.ucBus, host.ucDevice, host.ucFunction);
        switch (s_.controller.NoteOf(host)) {
            case DriverNote::None: break;
            case DriverNote::RestartDeferred: Notices().ShowBox(ApplicationBox(RestartDeferredText(name))); break;
            case DriverNote::NoDriver:
                // The run's last enable may have brought the driver back.
                if (s_.deviceStates.XhciDriverBound(host.ucBus, host.ucDevice, host.ucFunction) == true) {
                    host.driverBoundAtEnd = true;
                    break;
                }
                Notices().ShowBox(ApplicationBox(NoDriverText(name)));
                break;
        }
    }
}

bool UpgradeRun::EndAccepted() const { return End().EndAccepted() || s_.context.bCancelRequested; }

void UpgradeRun::NoteUnprotected(const HostInfo& host) {
    for (std::uint8_t i = 0; i < s_.context.ucHostCount && i < unprotected_.size(); ++i) {
        const HostInfo& known = s_.context.Hosts[i];
        if (known.ucBus == host.ucBus && known.ucDevice == host.ucDevice && known.ucFunction == host.ucFunction)
            unprotected_[i] = true;
    }
}

bool UpgradeRun::ProtectAgain(std::uint8_t hostIndex, Milliseconds patience) {
    const HostInfo& host = s_.context.Hosts[hostIndex];
    const Milliseconds start = s_.clock.Now();
    // Bounded by the clock's time and by the number of pauses, so a clock
    // whose time does not move cannot hold the worker for ever.
    const auto maxPauses = patience.count() / kProtectRetryPauseMs;
    int r = s_.controller.Protect_SPIRom(host, true);
    for (std::int64_t pauses = 0; r < 0 && pauses < maxPauses && s_.clock.Now() - start < patience; ++pauses) {
        s_.clock.Pause(Milliseconds(kProtectRetryPauseMs));
        r = s_.controller.Protect_SPIRom(host, true);
    }
    if (r < 0) {
        VLM_LOG_ERROR(s_.log, kRunOperation, "   Protect_SPIRom Failed!! Bus:%02X Device:%02X Function:%02X, (%d)\n",
                      host.ucBus, host.ucDevice, host.ucFunction, r);
        return false;
    }
    unprotected_[hostIndex] = false;
    return true;
}

void UpgradeRun::NoteUnfinishedFlash(std::uint8_t hostIndex, const std::string& step, bool protectedAgain) {
    const HostInfo& host = s_.context.Hosts[hostIndex];
    std::string text = "The update of controller " + FormatControllerAddress(AddressOf(host)) + " failed at " + step +
                       " and left its flash without a whole image";
    text += protectedAgain ? "" : ", and its flash could not be protected again";
    text += "; run the tool again to finish the update.";
    VLM_LOG_ERROR(s_.log, kRunOperation, "   %s", text.c_str());
    // The first controller's copy now stands for a failed update, not an
    // interrupted one: the next run says which.
    if (const std::optional<SavedCopyState> failed = FailedStateFor(step); failed && hostIndex == 0)
        MarkBoardCopy(*failed);
    std::lock_guard lock(unfinishedLock_);
    unfinished_.push_back(std::move(text));
}

// Once every worker is done, so no box holds up a worker.
void UpgradeRun::SayHowToFinish() {
    std::vector<std::string> texts;
    {
        std::lock_guard lock(unfinishedLock_);
        texts.swap(unfinished_);
    }
    for (const std::string& text : texts) Notices().ShowBox(ApplicationBox(text));
}

void UpgradeRun::ProtectEveryOpenedFlash() {
    End().StopNewFlashWork();
    WaitUntilNoFlashWork();
    std::lock_guard lock(csUpdateLock);
    for (std::uint8_t i = 0; i < s_.context.ucHostCount && i < unprotected_.size(); ++i)
        if (unprotected_[i]) ProtectAgain(i);
}

ResultCode UpgradeRun::RunSteps(ScanMode mode, const std::string& productString) {
    CUtility& context = s_.context;
    // This process holds the controllers now, so a configuration file in the
    // tool folder is no other instance's: it was left by a run that was killed.
    RemoveLeftoverConfigFiles(context.szExeFolder, s_.log);
    if (mode == ScanMode::ScanBehindRootPort) {
        if (ResultCode board = CheckBoardProduct(s_.firmwareTables, productString); board != 0) {
            RunFails(board, "CheckBoardProduct: the board's SMBIOS strings do not hold the product string \"" +
                                productString + "\"");
            return FailureEnding();
        }
    }
    const int scanned = s_.controller.ScanPciBus(mode, s_.options.ucBus, s_.options.ucDevice, s_.options.ucFunction);
    SayControllersLeftAlone();
    if (scanned != 0) {
        RunFails(result::kIoError, "ScanPciBus: no VLM318x controller found " + ScanPlace(mode, s_.options));
        return FailureEnding();
    }
    FindXhciInterfaces(context, s_.devices, s_.ui);
    for (std::uint8_t i = 0; i < context.ucHostCount; ++i) {
        s_.controller.UpdateDeviceInfo(i);
        OutcomeRecord().HostIdentity(i, s_.controller.ReadPciIdentity(context.Hosts[i]));
    }

    if (s_.options.bOutputVersionText) {
        const ResultCode written = WriteVersionTextFile(context, Notices());
        if (written == 0) OutcomeRecord().RunEnded(std::string(kVersionTextFileName) + " written; nothing was updated");
        return written;
    }

    if (ResultCode loaded = LoadImage(); loaded != 0) return loaded;
    if (!s_.options.bAllowUsbDevice) {
        if (ResultCode usb = CheckUsbDevices(); usb != 1) return usb;
    }
    // A close accepted by now ends the run before the configuration file is
    // written (the close has already deleted what was there).
    if (EndAccepted()) {
        OutcomeRecord().AllHostsLeftAlone(skip::kCloseRequest);
        return RunFails(result::kInvalidParameter, kClosedText);
    }
    NotingFlashReader flash(s_.controller, [this](const HostInfo& host) { NoteUnprotected(host); });
    CarryOverOutcome carry;
    if (!vCreateConfigRomFile(context, flash, s_.ui, s_.log, s_.savedBoardImages, carry)) {
        context.firmwareImage.Release();
        if (!carry.stop.empty()) return StopBeforeErasing(carry.stop);
        RunFails(result::kIoError, "vCreateConfigRomFile Failed!! (the board's configuration could not be carried "
                                   "into the image; the event log says why)");
        VLM_LOG_ERROR(s_.log, kRunOperation, "   vCreateConfigRomFile Failed!!");
        if (!s_.options.bSilent)
            s_.ui.ShowBox(ApplicationBox(
                FormatEventText("\r\n%s::vCreateConfigRomFile Failed!!(%d)\n", kRunOperation, __LINE__)));
        s_.window.MarkOverallBarFailed();
        return result::kIoError;
    }
    if (carry.notice) {
        OutcomeRecord().ConfigurationFromSavedCopy();
        SayNotice(InterruptedUpdateText(*carry.notice));
    } else if (!carry.noConfiguration.empty() && !s_.options.bVerify) {
        // A verify run uses no configuration: it only compares.
        SayNotice(carry.noConfiguration);
    }
    if (ResultCode answer = AskQuestions(); answer != 0) return answer;
    ShowMountedStorageNotice(context, s_.devices, Notices(), false);
    if (ResultCode saved = SaveBoardCopy(carry); saved != 0) return saved;

    s_.window.ShowHostRows(context.ucHostCount);
    OutcomeRecord().BeginHosts(context);
    for (auto& ok : bHostOK) ok = 0;
    StartWorkers();
    return WaitForWorkers();
}

bool UpgradeRun::LeftOutBySubsystemFilter(const HostInfo& host) const {
    return s_.options.bLimitSsidSvid &&
           !EqualsIgnoringCase(host.strSsid + "/" + host.strSvid, s_.options.strSsidSvid);
}

ResultCode UpgradeRun::StopBeforeErasing(const std::string& why) {
    // A silent run says it on standard error with the run's other failures.
    if (!s_.options.bSilent) s_.ui.ShowBox(WindowBox(why, "Error", BoxButtons::Ok, BoxIcon::Error));
    s_.window.MarkOverallBarFailed();
    return RunFails(result::kIoError, why);
}

// Only a run that is about to erase needs the copy: nothing is erased
// without it. A verify run, or one that leaves the first controller out,
// saves none.
ResultCode UpgradeRun::SaveBoardCopy(const CarryOverOutcome& carry) {
    const CUtility& context = s_.context;
    if (s_.options.bVerify || LeftOutBySubsystemFilter(context.Hosts[0]))
        return result::kSuccess;
    // The copy of a failed update stands in for the flash: it is in progress
    // again, so a cut of this run is told as an interruption.
    if (carry.notice && !carry.notice->failedStep.empty()) MarkBoardCopy(SavedCopyState::InProgress);
    if (!carry.copyToSave) return result::kSuccess;
    const BoardCopy& copy = *carry.copyToSave;
    if (std::string problem = s_.savedBoardImages.Save(copy.address, copy.identity, copy.image); !problem.empty()) {
        VLM_LOG_ERROR(s_.log, kRunOperation, "   the board image could not be saved: %s", problem.c_str());
        s_.context.firmwareImage.Release();
        return StopBeforeErasing("The board image of controller " + FormatControllerAddress(copy.address) +
                                 " cannot be saved (" + problem + "); the run stops before anything is erased.");
    }
    copySavedByThisRun_ = true;
    return result::kSuccess;
}

void UpgradeRun::MarkBoardCopy(SavedCopyState state) {
    if (std::string problem = s_.savedBoardImages.Mark(AddressOf(s_.context.Hosts[0]), state); !problem.empty())
        VLM_LOG_ERROR(s_.log, kRunOperation, "   %s", problem.c_str());
}

void UpgradeRun::ForgetBoardCopy() {
    if (std::string problem = s_.savedBoardImages.Remove(AddressOf(s_.context.Hosts[0])); !problem.empty())
        VLM_LOG_ERROR(s_.log, kRunOperation, "   %s", problem.c_str());
}

std::string UpgradeRun::FindImageFileName() const {
    std::string name = FindImageFile(s_.context.szExeFolder + "/*.bin");
    if (name.empty()) name = FindImageFile(s_.context.szExeFolder + "/*.BIN");
    return name;
}

// The search takes the first image by its rule; when others stand beside it,
// the run says once which one it took, so a forgotten old image is noticed.
void UpgradeRun::SayWhichImageWasTaken(const std::string& name) const {
    const std::vector<std::string> others = OtherImageFiles(s_.context.szExeFolder, name);
    if (others.empty()) return;
    const std::string text = SeveralImagesText(name, others);
    // A notice, not a failure: logged as information.
    LogEvent(s_.log, kInformationEventType, kRunOperation, __LINE__, "\r\n%s:%d:   %s", kRunOperation, __LINE__,
             text.c_str());
    SayNotice(text);
}

ResultCode UpgradeRun::LoadImage() {
    FirmwareImage& image = s_.context.firmwareImage;
    std::string name = FindImageFileName();
    if (name.empty()) {
        RunFails(result::kFileNotFound,
                 "Can't Find Firmware file ! (no *.bin or *.BIN file in " + s_.context.szExeFolder + ")");
        s_.window.MarkOverallBarFailed();
        s_.ui.ShowBox(WindowBox("Can't Find Firmware file !", "Error", BoxButtons::Ok, BoxIcon::Error));
        return result::kFileNotFound;
    }
    SayWhichImageWasTaken(name);
    std::string fullPath = s_.context.szExeFolder + "/" + name;
    image.Allocate();
    if (ResultCode r = nOpenFWBinFile(fullPath, image, s_.log); r != 0) {
        image.Release();
        VLM_LOG_ERROR(s_.log, kRunOperation, "   Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n",
                      fullPath.c_str(), r);
        RunFails(r, "Open Frimware bin file Failed!! " + fullPath);
        s_.window.MarkOverallBarFailed();
        if (!s_.options.bSilent)
            s_.ui.ShowBox(ApplicationBox(FormatEventText("\r\n%s:%d:Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n",
                                                         kRunOperation, __LINE__, fullPath.c_str(), r)));
        return r;
    }
    std::array<std::uint8_t, 6> version{};
    std::span<const std::uint8_t> loaded(image.buffer.data(), image.length);
    OutcomeRecord().ImageLoaded(ImageFacts{name, Sha256Hex(loaded)});
    std::string failedCheck;
    if (ResultCode r = Get_Version_From_File(loaded, version, image, s_.log, &failedCheck); r != 0) {
        image.Release();
        std::string text = GetResultText(r);
        RunFails(r, "Get_Version_From_File Failed!! " + fullPath + ": the " +
                        (failedCheck.empty() ? std::string("image") : failedCheck) + " check fails");
        VLM_LOG_ERROR(s_.log, kRunOperation, "   Get_Version_From_File Failed!!(%s), (%d)\n", text.c_str(), r);
        if (!s_.options.bSilent)
            s_.ui.ShowBox(ApplicationBox(FormatEventText("\r\n%s:%d:Get_Version_From_File Failed!!(%s), (%d)\n",
                                                         kRunOperation, __LINE__, text.c_str(), r)));
        s_.window.MarkOverallBarFailed();
        return r;
    }
    image.versionText = FormatVersionText(version);
    return result::kSuccess;
}

// 1 when the run goes on; 0 when it ends here without programming.
ResultCode UpgradeRun::CheckUsbDevices() {
    for (;;) {
        if (s_.context.bCancelRequested) {
            OutcomeRecord().AllHostsLeftAlone(skip::kCloseRequest);
            return RunFails(result::kSuccess, kClosedText);
        }
        s_.context.UsbDevicePresent = 0;
        CheckUsbDevicesOnHosts(s_.context, s_.usb);
        if (!s_.context.UsbDevicePresent) return 1;
        BoxAnswer answer = s_.ui.ShowBox(
            WindowBox(kUsbDeviceText, kUsbDeviceCaption, BoxButtons::AbortRetryIgnore, BoxIcon::Information));
        if (answer == BoxAnswer::Ignore) return 1;
        if (answer != BoxAnswer::Retry) {
            // Abort, or no answer to be had (end of input): nothing is programmed.
            OutcomeRecord().AllHostsLeftAlone(skip::kUsbDevices);
            OutcomeRecord().RunEnded(kUsbDevicesLeftText);
            return result::kSuccess;
        }
    }
}

ResultCode UpgradeRun::AskQuestions() {
    const RunOptions& o = s_.options;
    CUtility& context = s_.context;
    const FirmwareImage& image = context.firmwareImage;
    for (std::uint8_t i = 0; i < context.ucHostCount && !o.bSilent; ++i) {
        if (context.Hosts[i].chipType == image.chipType) continue;
        s_.window.HideWindow();
        std::string text = FormatEventText(
            "The %dth Host ChipType is not suitable firmware you want to continue going?\n", i + 1);
        if (s_.ui.ShowBox(WindowBox(text, "Warning", BoxButtons::OkCancel, BoxIcon::Exclamation)) != BoxAnswer::Ok)
            return RunFails(result::kDataNotMatch, "the chip-type question was answered Cancel");
    }

    std::uint8_t latest = 0;
    for (std::uint8_t i = 0; i < context.ucHostCount; ++i)
        if (EqualsIgnoringCase(context.Hosts[i].strVersion, image.versionText)) ++latest;
    bool quiet = o.bMPVersion || o.bSilent || o.bVerify;
    if (latest == context.ucHostCount && (o.bLatestVersionWarning || !quiet)) {
        s_.window.HideWindow();
        s_.ui.ShowBox(ApplicationBox(FormatEventText("Firmware(%s) is last version!!\n", image.versionText.c_str())));
        OutcomeRecord().AllHostsLeftAlone(skip::kAlreadyCurrent);
        return RunFails(result::kDataNotMatch, "Firmware(" + image.versionText + ") is last version!!");
    }

    // A first host left without firmware (by an interrupted update, say) has
    // nothing to downgrade from.
    const std::string& firstVersion = context.Hosts[0].strVersion;
    if (!quiet && !RunsNoFirmware(firstVersion) && IsImageOlderThanHost(firstVersion, image.versionText)) {
        s_.window.HideWindow();
        if (s_.ui.RunCautionDialog() != DialogResult::Ok)
            return RunFails(result::kIoError, "the downgrade caution was answered Cancel");
    }
    return result::kSuccess;
}

void UpgradeRun::StartWorkers() {
    CUtility& context = s_.context;
    for (std::uint8_t i = 0; i < context.ucHostCount; ++i) {
        HostWorkerParam& param = params_[i];
        const HostInfo& host = context.Hosts[i];
        if (LeftOutBySubsystemFilter(host)) {
            s_.window.MarkHostBarSkipped(i);
            OutcomeRecord().HostSkipped(i,
                                        "its subsystem IDs " + host.strSsid + "/" + host.strSvid + " differ from /I " +
                                            s_.options.strSsidSvid,
                                        skip::kSsidFilter);
            param.ucState = 1;
            s_.clock.PauseMs(kWorkerStaggerMs);
            continue;
        }
        param.strConfigPath = context.firmwareImage.configFilePath;
        param.ucHostIndex = i;
        param.ucState = 0;
        s_.window.ShowWindow();
        pHostThread[i] = std::thread([this, &param] { HostWorkerThread(param); });
        s_.clock.PauseMs(kWorkerStaggerMs);
    }
}

ResultCode UpgradeRun::WaitForWorkers() {
    CUtility& context = s_.context;
    const std::int64_t start = NowSeconds();
    std::int64_t elapsed = 0;
    for (;;) {
        if (context.bCancelRequested) return RunFails(result::kInvalidParameter, kClosedText);
        if (elapsed > kWorkerTimeLimitSeconds) {
            RunFails(result::kTimedOut, "Firmware Update Time Out, Fail!!! (the workers were not done after " +
                                            std::to_string(kWorkerTimeLimitSeconds) + " s)");
            // Workers that have not begun never begin; a controller that is
            // being programmed and still answers is finished (a half-written
            // flash is worse than a late end), one that stopped answering is
            // given up at its next failed command.
            AbandonUnfinishedWorkers();
            WaitUntilNoFlashWork();
            if (s_.interruptibleIo != nullptr) s_.interruptibleIo->ClearStops();
            if (!s_.options.bSilent) s_.ui.ShowBox(ApplicationBox("Firmware Update Time Out, Fail!!!"));
            s_.window.MarkOverallBarFailed();
            return result::kTimedOut;
        }
        bool allFinished = true;
        for (std::uint8_t i = 0; i < context.ucHostCount; ++i)
            if (params_[i].ucState != 1) allFinished = false;
        if (allFinished) break;
        elapsed = NowSeconds() - start;
        s_.clock.PauseMs(kWaitPollMs);
    }

    std::uint8_t succeeded = 0;
    for (std::uint8_t i = 0; i < context.ucHostCount; ++i)
        if (bHostOK[i]) ++succeeded;
    if (succeeded == context.ucHostCount && context.ucHostCount != 0) return SuccessEnding();
    return FailureEnding();
}

ResultCode UpgradeRun::SuccessEnding() {
    CUtility& context = s_.context;
    context.bUpgradeSucceeded = 1;
    if (s_.options.bLogFile) WriteDeviceReport(context, s_.options.strLogFileName, s_.ui, Notices());
    context.firmwareImage.Release();
    s_.deviceStates.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    s_.window.SetOverallBarPosition(100);
    return result::kSuccess;
}

ResultCode UpgradeRun::FailureEnding() {
    if (!s_.options.bSilent && !s_.options.bVerify) s_.ui.ShowBox(ApplicationBox(kNotReadyText));
    s_.window.MarkOverallBarFailed();
    return result::kIoError;
}

void UpgradeRun::AbandonUnfinishedWorkers() {
    // A thread cannot be ended safely from outside: no worker begins new
    // flash work, and the controller of an unfinished one is given up at its
    // next failed command, so its worker ends soon after.
    End().StopNewFlashWork();
    for (std::size_t i = 0; i < pHostThread.size(); ++i) {
        if (!pHostThread[i].joinable() || params_[i].ucState == 1) continue;
        const HostInfo& host = s_.context.Hosts[i];
        if (s_.interruptibleIo != nullptr)
            s_.interruptibleIo->GiveUpAtNextFailure(host.ucBus, host.ucDevice, host.ucFunction);
    }
}

void UpgradeRun::WaitUntilNoFlashWork() {
    while (End().FlashWorkGoingOn()) s_.clock.PauseMs(kWaitPollMs);
}

}  // namespace vlm

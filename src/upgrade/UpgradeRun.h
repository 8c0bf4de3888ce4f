#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcessEnd.h"
#include "controller/FlashPart.h"
#include "controller/ScanMode.h"
#include "diag/ResultCode.h"
#include "platform/Clock.h"
#include "upgrade/RunOutcome.h"
#include "upgrade/SavedBoardImage.h"

namespace vlm {

class CDazodudu;
class CUtility;
class Clock;
class DeviceManager;
class DeviceStateService;
class EventLogChannel;
class FirmwareTables;
struct HostInfo;
class InterruptibleControllerIo;
class MainWindow;
class MessageBoxes;
class SavedBoardImages;
struct CarryOverOutcome;
class SystemServices;
class UsbTopology;
class UnattendedLines;
class UserInterface;
struct RunOptions;

// The record handed to one per-host worker.
struct HostWorkerParam {
    std::string strConfigPath;
    std::uint8_t ucHostIndex = 0;
    // 0 = worker running, 1 = finished. Written last by the worker.
    std::atomic<std::uint8_t> ucState{0};
};

// Everything a run talks to.
struct UpgradeRunServices {
    CUtility& context;
    const RunOptions& options;
    CDazodudu& controller;
    UserInterface& ui;
    MainWindow& window;
    Clock& clock;
    EventLogChannel* log;
    DeviceStateService& deviceStates;
    DeviceManager& devices;
    UsbTopology& usb;
    FirmwareTables& firmwareTables;
    SystemServices& system;
    // When given, workers that outlive the time limit are stopped through it.
    InterruptibleControllerIo* interruptibleIo = nullptr;
    // The board image is saved here before anything is erased, and a run
    // after an interrupted update takes the configuration from it.
    const SavedBoardImages& savedBoardImages;
    // The process's end rules; the run keeps its own when none is given.
    ProcessEnd* processEnd = nullptr;
    // The boxes of the tool's own (notices, files that cannot be written),
    // which a silent run turns into lines; the front end's when none is given.
    MessageBoxes* notices = nullptr;
    // Where the run tells how it ended; the run keeps its own when none is given.
    RunOutcome* outcome = nullptr;
    // Standard error's lines (a silent run's notices); standard error itself
    // when none is given.
    UnattendedLines* lines = nullptr;
};

inline constexpr std::uint32_t kWorkerStaggerMs = 100;
inline constexpr std::uint32_t kWaitPollMs = 300;
inline constexpr std::int64_t kWorkerTimeLimitSeconds = 200;
inline constexpr std::uint32_t kWorkerSettleMs = 500;
// How long a worker whose update failed keeps asking a controller that does
// not answer to protect its flash again, and the pause between the tries.
inline constexpr Milliseconds kProtectPatience{10000};
inline constexpr std::int64_t kProtectRetryPauseMs = 500;

// One whole run: discovery, the image, the questions, one worker per host, and
// the single result code. Also owns the per-host workers and their lock.
class UpgradeRun {
public:
    explicit UpgradeRun(UpgradeRunServices services);
    // Asks unfinished workers to stop and waits for them.
    ~UpgradeRun();
    UpgradeRun(const UpgradeRun&) = delete;
    UpgradeRun& operator=(const UpgradeRun&) = delete;

    // 0 for success; the failure table of the run gives the other values.
    ResultCode RunFirmwareUpgrade(ScanMode mode, const std::string& productString);

    std::uint8_t HostOk(std::size_t index) const { return bHostOK[index].load(); }
    const HostWorkerParam& WorkerParam(std::size_t index) const { return params_[index]; }
    const RunOutcome& Outcome() const { return OutcomeRecord(); }

    // The worker bodies, public for tests: 0 on success.
    int HostWorkerThread(HostWorkerParam& param);
    ResultCode UpdateHost(std::uint8_t hostIndex, std::string configPath);
    ResultCode VerifyHost(std::uint8_t hostIndex, std::string configPath);

private:
    ResultCode RunSteps(ScanMode mode, const std::string& productString);
    ResultCode LoadImage();
    std::string FindImageFileName() const;
    void SayWhichImageWasTaken(const std::string& name) const;
    ResultCode CheckUsbDevices();
    ResultCode AskQuestions();
    void StartWorkers();
    ResultCode WaitForWorkers();
    ResultCode SuccessEnding();
    ResultCode FailureEnding();
    void AbandonUnfinishedWorkers();
    void WaitUntilNoFlashWork();
    void JoinWorkers();
    bool LeftOutBySubsystemFilter(const HostInfo& host) const;
    // One line (a box, or standard error under /S); the run fails.
    ResultCode StopBeforeErasing(const std::string& why);
    ResultCode SaveBoardCopy(const CarryOverOutcome& carry);
    // The first controller's update is over: its copy is no longer needed.
    void ForgetBoardCopy();
    void MarkBoardCopy(SavedCopyState state);
    // Also notes how long the work took.
    ResultCode UpdateOrVerifyHost(std::uint8_t hostIndex, const std::string& configPath, bool verify);
    ResultCode UpdateOrVerifyTimed(std::uint8_t hostIndex, const std::string& configPath, bool verify);
    ResultCode WorkOnFlash(std::uint8_t hostIndex, bool verify);
    ResultCode ProgramFlash(std::uint8_t hostIndex, const FlashPart& part);
    // Identification removes a flash's write protection: every flash so
    // opened is protected again before the run ends, also when it was only
    // read or compared.
    void NoteUnprotected(const HostInfo& host);
    // true when the flash is protected again. With a patience, a controller
    // that does not answer is asked again until that much time has passed.
    bool ProtectAgain(std::uint8_t hostIndex, Milliseconds patience = Milliseconds(0));
    // A flash left without a whole image: the worker notes the step it
    // failed at, the run says once it ends how to finish.
    void NoteUnfinishedFlash(std::uint8_t hostIndex, const std::string& step, bool protectedAgain);
    void SayHowToFinish();
    void ProtectEveryOpenedFlash();
    bool EndAccepted() const;
    std::int64_t NowSeconds() const;
    ProcessEnd& End() const { return s_.processEnd != nullptr ? *s_.processEnd : ownEnd_; }
    RunOutcome& OutcomeRecord() const { return s_.outcome != nullptr ? *s_.outcome : ownOutcome_; }
    MessageBoxes& Notices() const;
    ResultCode RunFails(ResultCode code, const std::string& why);
    void SayControllersLeftAlone();
    // One line per controller whose firmware restart waits for a reboot or
    // that was left without its driver.
    void SayDriverNotes();
    // A notice that asks nothing: the window's status line (the console
    // prints it), or a line on standard error in a silent run.
    void SayNotice(const std::string& text) const;
    UnattendedLines& Lines() const;

    UpgradeRunServices s_;
    std::mutex csUpdateLock;
    std::array<std::atomic<std::uint8_t>, 4> bHostOK{};
    std::array<HostWorkerParam, 4> params_{};
    std::array<std::thread, 4> pHostThread{};
    std::array<std::atomic<bool>, 4> unprotected_{};
    mutable ProcessEnd ownEnd_;
    mutable RunOutcome ownOutcome_;
    std::unique_ptr<UnattendedLines> ownLines_;
    std::mutex unfinishedLock_;
    std::vector<std::string> unfinished_;  // one text per controller left half-written
    bool copySavedByThisRun_ = false;
    std::atomic<bool> firstUpdateBegan_{false};
};

// Whether the image's version text is older than the host's, by the tool's
// version order (fields joined, 4 high and 8 low hexadecimal characters).
bool IsImageOlderThanHost(const std::string& hostVersion, const std::string& imageVersion);

// Whether a host's version text says it runs no firmware (all digits F, as
// an empty or damaged flash reads). Such a host is never a downgrade.
bool RunsNoFirmware(const std::string& hostVersion);

// Letters compared without regard to case (ASCII).
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace vlm

#pragma once

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/CommandRunner.h"
#include "platform/SystemServices.h"

namespace vlm {

// The signal one instance sends another to end it. The tool handles it as a
// close request that ends the process cleanly with exit code 0, after any
// flash write in progress has finished.
inline constexpr int kInstanceEndSignal = SIGUSR1;

// Where instances mark that they are writing a flash, below the root folder.
inline constexpr const char* kInstanceRuntimeFolder = "run/VLM318FWUpdate";
// The machine-wide controller lock in the runtime folder.
inline constexpr const char* kControllerLockFileName = "controllers.lock";
// The variable that points a run at an emulated board instead of the machine.
inline constexpr const char* kEmulationVariable = "VLM318_EMULATE";

// Which runs of the tool are instances of the same set of controllers.
struct InstanceScope {
    // false: the real machine, whose instances are the processes of the tool
    // that do not run on an emulated board. true: an emulated board, whose
    // instances are the processes registered in the runtime folder (each
    // holds a lock on its registration for as long as it lives).
    bool registered = false;
    // The file whose exclusive flock is the controller lock; empty:
    // <runtime>/controllers.lock.
    std::filesystem::path lockFile;
};

// System services on Linux, everything read below a root folder ("/" on a
// real machine, a fixture tree in tests):
// - restart: the privilege is an effective user id of 0 or CAP_SYS_BOOT (from
//   /proc/self/status); the request is an orderly "systemctl reboot" through
//   the command runner; never a forced reboot;
// - processes: every /proc/<pid> in ascending pid order, named by the base
//   name of /proc/<pid>/exe (" (deleted)" dropped), else by /proc/<pid>/comm;
//   on the real machine a process whose environment sets kEmulationVariable
//   runs on an emulated board and is left out; on an emulated board only the
//   registered processes are listed (InstanceScope);
// - writers: a process writing a flash holds a shared flock on
//   <runtime>/writer-<pid>.lock; EndProcess holds an exclusive lock on that
//   file while it sends kInstanceEndSignal, so a writer is never signalled and
//   cannot start writing while being signalled;
// - ending: the signal goes through a pidfd opened before it is sent, so it
//   reaches that very process, and HasExited watches the same pidfd; once the
//   process has exited, its mark files are removed;
// - the controller lock: an exclusive flock on the scope's lock file.
class LinuxSystemServices final : public SystemServices {
public:
    explicit LinuxSystemServices(CommandRunner& runner, std::filesystem::path root = "/",
                                 std::filesystem::path runtimeFolder = {}, InstanceScope scope = {});
    ~LinuxSystemServices() override;
    LinuxSystemServices(const LinuxSystemServices&) = delete;
    LinuxSystemServices& operator=(const LinuxSystemServices&) = delete;

    bool HoldsRestartPrivilege() override;
    bool RequestRestart() override;
    std::optional<std::vector<ProcessEntry>> ListProcesses() override;
    ProcessId OwnProcessId() override;
    bool EndProcess(ProcessId pid) override;
    bool IsWritingFlash(ProcessId pid) override;
    void BeginFlashWrite() override;
    void EndFlashWrite() override;
    bool HasExited(ProcessId pid) override;
    bool TryLockControllers() override;
    void UnlockControllers() override;
    void RemoveOwnMarks() override;

    std::filesystem::path WriterLockFile(ProcessId pid) const;
    std::filesystem::path RegistrationFile(ProcessId pid) const;
    std::filesystem::path ControllerLockFile() const;

private:
    int OpenWriterLock(ProcessId pid, bool create) const;
    bool IsRegistered(ProcessId pid) const;
    void Register();
    void RemoveMarksOf(ProcessId pid) const;

    CommandRunner& runner_;
    std::filesystem::path root_;
    std::filesystem::path runtimeFolder_;
    InstanceScope scope_;
    std::mutex writerMutex_;
    int writerNesting_ = 0;
    int writerLockFd_ = -1;
    std::mutex stateMutex_;
    int registrationFd_ = -1;
    int controllerLockFd_ = -1;
    std::map<ProcessId, int> endedPidFds_;  // processes sent the end, by pidfd
};

}  // namespace vlm

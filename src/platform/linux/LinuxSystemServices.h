#pragma once

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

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
// systemd's control program, by its path: never one found along PATH.
inline constexpr const char* kSystemctlPath = "/usr/bin/systemctl";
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
//   /proc/self/status); the request is an orderly "/usr/bin/systemctl reboot"
//   through the command runner; never a forced reboot;
// - processes: every /proc/<pid> in ascending pid order, named by the base
//   name of /proc/<pid>/exe (" (deleted)" dropped), else by /proc/<pid>/comm;
//   a process named as the tool is listed only when it shares this
//   process's controllers: it runs under this process's effective user (the
//   Uid line of /proc/<pid>/status) and in its PID and mount namespaces (the
//   links /proc/<pid>/ns/pid and ns/mnt equal those of /proc/self; a process
//   whose links cannot be read shares nothing). Another user's program of
//   that name, or a run in a rehearsal's or a container's namespaces, is no
//   instance and never gets the end signal;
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
// - the controller lock: an exclusive flock on the scope's lock file;
// - the runtime folder is made 0755 whatever the umask and used only when it
//   is a real folder of this process's effective user that nobody else may
//   write to; every file in it is opened through the folder's descriptor,
//   without following links and without waiting (a FIFO planted there
//   cannot hang a run), and used only when it is a regular file.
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
    std::string PrepareRuntimeFolder() override;

    std::filesystem::path WriterLockFile(ProcessId pid) const;
    std::filesystem::path RegistrationFile(ProcessId pid) const;
    std::filesystem::path ControllerLockFile() const;

private:
    // The runtime folder's descriptor, prepared first when it was not yet;
    // -1 when it cannot be used.
    int RuntimeFolderFd();
    // The same without preparing it: -1 when not (yet) prepared.
    int PreparedFolderFd();
    std::string OpenRuntimeFolder();
    // A regular file of the runtime folder; -1 when it cannot be opened or is
    // anything else.
    int OpenInRuntimeFolder(const std::string& name, int flags);
    int OpenWriterLock(ProcessId pid, bool create);
    bool IsRegistered(ProcessId pid);
    void Register();
    void RemoveMarksOf(ProcessId pid);
    bool IsOwnUsersProcess(const std::filesystem::path& process) const;
    // Same effective user, same PID and mount namespaces as this process.
    bool SharesOurControllers(const std::filesystem::path& process) const;

    CommandRunner& runner_;
    std::filesystem::path root_;
    std::filesystem::path runtimeFolder_;
    InstanceScope scope_;
    std::mutex folderMutex_;
    bool folderPrepared_ = false;
    std::string runtimeFolderProblem_;
    bool runtimeFolderUnreachable_ = false;  // not there, and this user may not make it
    int runtimeFolderFd_ = -1;  // only when the folder is usable
    std::mutex writerMutex_;
    int writerNesting_ = 0;
    int writerLockFd_ = -1;
    std::mutex stateMutex_;
    int registrationFd_ = -1;
    int controllerLockFd_ = -1;
    std::map<ProcessId, int> endedPidFds_;  // processes sent the end, by pidfd
};

}  // namespace vlm

#pragma once

#include <csignal>
#include <filesystem>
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

// System services on Linux, everything read below a root folder ("/" on a
// real machine, a fixture tree in tests):
// - restart: the privilege is an effective user id of 0 or CAP_SYS_BOOT (from
//   /proc/self/status); the request is an orderly "systemctl reboot" through
//   the command runner; never a forced reboot;
// - processes: every /proc/<pid> in ascending pid order, named by the base
//   name of /proc/<pid>/exe (" (deleted)" dropped), else by /proc/<pid>/comm;
// - writers: a process writing a flash holds a shared flock on
//   <runtime>/writer-<pid>.lock; EndProcess holds an exclusive lock on that
//   file while it sends kInstanceEndSignal, so a writer is never signalled and
//   cannot start writing while being signalled.
class LinuxSystemServices final : public SystemServices {
public:
    explicit LinuxSystemServices(CommandRunner& runner, std::filesystem::path root = "/",
                                 std::filesystem::path runtimeFolder = {});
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

    std::filesystem::path WriterLockFile(ProcessId pid) const;

private:
    int OpenWriterLock(ProcessId pid, bool create) const;

    CommandRunner& runner_;
    std::filesystem::path root_;
    std::filesystem::path runtimeFolder_;
    std::mutex writerMutex_;
    int writerNesting_ = 0;
    int writerLockFd_ = -1;
};

}  // namespace vlm

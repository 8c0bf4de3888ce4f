#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm {

using ProcessId = std::uint32_t;

// The tool's executable name; instances are the processes that bear it exactly.
inline constexpr const char* kProgramExecutableName = "VLM318FWUpdate";

// One running process: its identifier and the base name of its executable
// (nullopt when the name cannot be read).
struct ProcessEntry {
    ProcessId pid = 0;
    std::optional<std::string> name;
};

// Restarting the machine and the processes of the tool.
class SystemServices {
public:
    virtual ~SystemServices() = default;

    // true when this process may restart the computer.
    virtual bool HoldsRestartPrivilege() = 0;
    // Asks for an orderly restart; true when the request was accepted.
    virtual bool RequestRestart() = 0;

    // Running processes in the system's list order; nullopt when the list
    // cannot be read.
    virtual std::optional<std::vector<ProcessEntry>> ListProcesses() = 0;
    virtual ProcessId OwnProcessId() = 0;
    // Ends a process so that it exits cleanly with code 0; refuses (false) a
    // process that is writing a controller's flash. true when the end was sent.
    virtual bool EndProcess(ProcessId pid) = 0;

    // true when that process is writing a controller's flash right now.
    virtual bool IsWritingFlash(ProcessId pid) = 0;
    // This process starts / stops writing a controller's flash. Calls nest:
    // the process counts as writing until every begin has its end. Neither
    // throws.
    virtual void BeginFlashWrite() = 0;
    virtual void EndFlashWrite() = 0;

    // true once a process that EndProcess was sent to has exited, or when it
    // no longer exists. Answers at once; the caller paces the asking.
    virtual bool HasExited(ProcessId /*pid*/) { return true; }

    // The one lock over the controllers this process works on: all controller
    // I/O of a process happens while it holds it, so two processes never drive
    // the same mailboxes. Taken without waiting: true when this process holds
    // it now. Released by UnlockControllers or when the process ends.
    virtual bool TryLockControllers() { return true; }
    virtual void UnlockControllers() {}

    // Makes the folder where instances see each other (when missing) and
    // checks that it is this tool's own, before anything in it is looked at.
    // Empty when it can be used; else one line saying what is wrong with it.
    virtual std::string PrepareRuntimeFolder() { return {}; }

    // Removes what this process left for other instances to see (its writer
    // mark file, its registration), as the process ends. Never throws.
    virtual void RemoveOwnMarks() {}
};

}  // namespace vlm

#pragma once

#include <atomic>
#include <cstdint>

#include "platform/SystemServices.h"

namespace vlm {

// Restarts the computer in an orderly way: false when this process lacks the
// privilege or the request was refused, true when it was accepted.
bool RestartComputer(SystemServices& services);

// Running processes named as the tool, this one included; 0 when the process
// list cannot be read.
std::uint32_t CountProgramInstances(SystemServices& services);

// The first process in list order named as the tool; 0 when there is none or
// the list cannot be read.
ProcessId FindProgramInstance(SystemServices& services);

// true when the process was sent its end. A process that is writing a
// controller's flash is never ended.
bool EndProcessById(SystemServices& services, ProcessId pid);

enum class SingleInstanceAction {
    Continue,    // nothing to do, or the other instance could not be ended
    EndedOther,  // the other instance was ended; this one goes on
    EndSelf,     // this instance must end now with exit code 0
};

struct SingleInstanceDecision {
    SingleInstanceAction action = SingleInstanceAction::Continue;
    ProcessId firstInstance = 0;  // the instance found first, 0 when none was looked for
};

// Keeps one instance running, as start-up needs it: with more than one
// instance, the one found first ends. When that is this instance, or when it
// is writing a controller's flash (which must never be cut short), this
// instance ends instead; the caller then exits with 0.
SingleInstanceDecision KeepSingleInstance(SystemServices& services);

// Held while this process writes a controller's flash, so that no other
// instance ends it meanwhile. Marks nest.
class FlashWriterMark {
public:
    explicit FlashWriterMark(SystemServices& services);
    ~FlashWriterMark();
    FlashWriterMark(const FlashWriterMark&) = delete;
    FlashWriterMark& operator=(const FlashWriterMark&) = delete;

    // true while some mark of this process is held: an end request must wait.
    static bool AnyHeld();

private:
    SystemServices& services_;
    static std::atomic<int> held_;
};

}  // namespace vlm

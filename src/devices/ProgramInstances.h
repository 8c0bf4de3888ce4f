#pragma once

#include <cstdint>
#include <mutex>

#include "diag/EventLog.h"
#include "platform/ShutdownInhibitor.h"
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

    // While any mark is held the machine is kept from shutting down, rebooting
    // or sleeping through this inhibitor (none: not kept). When it cannot be
    // had the writing goes on, and the event log says so once per process.
    static void InhibitShutdownWith(ShutdownInhibitor* inhibitor, EventLogChannel* log);

private:
    static void FirstMarkTaken();
    static void LastMarkReleased();

    SystemServices& services_;
    static std::mutex inhibitMutex_;
    static int inhibitMarks_;
    static ShutdownInhibitor* inhibitor_;
    static EventLogChannel* inhibitLog_;
    static bool inhibitorMissingLogged_;
};

}  // namespace vlm

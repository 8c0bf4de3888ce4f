#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/SystemServices.h"

namespace vlm {

// How long start-up waits for an instance it ended to exit. The instance ends
// as soon as none of its workers writes a flash; one may have begun writing
// just before the end arrived, and a whole flash takes a while.
inline constexpr std::uint32_t kInstanceExitWaitMs = 180000;
// How long start-up waits for the controller lock once no instance is left to
// end (the lock of an instance that exited is released by its end).
inline constexpr std::uint32_t kControllerLockWaitMs = 10000;
// Pace of both waits.
inline constexpr std::uint32_t kInstanceWaitStepMs = 100;

// Who sees start-up wait for another process, and may cut the wait short.
class ClaimWaitObserver {
public:
    virtual ~ClaimWaitObserver() = default;
    // A wait that is not over at once begins: one line naming what it waits
    // for, the other process and the bound.
    virtual void WaitBegins(const std::string& line) = 0;
    // Asked before every pause of a wait: true leaves it at once (a close
    // request came).
    virtual bool LeaveWait() = 0;
};

enum class ClaimOutcome {
    Claimed,  // this process holds the controllers; start-up goes on
    EndSelf,  // another instance is writing a flash (or comes first): end with 0
    Failed,   // the controllers could not be had: end with 1 after `message`
    Left,     // a close request ended a wait: end at once, as a close does
};

struct ControllerClaim {
    ClaimOutcome outcome = ClaimOutcome::Claimed;
    std::string message;  // one line for the user when Failed or EndSelf
};

// One process at a time per set of controllers, at start-up and before any
// controller I/O: checks the runtime folder where instances see each other,
// keeps a single instance (KeepSingleInstance), waits until an ended instance
// has exited, then takes the controller lock. An instance that is still
// running when the wait is over is never raced: this one gives up. Each wait
// that does not end at once is shown to the observer, which may leave it.
ControllerClaim ClaimControllers(SystemServices& services, Clock& clock, ClaimWaitObserver* observer = nullptr);

// The controller lock alone, for a process that only reads the controllers:
// the runtime folder is checked and the lock waited for as above, but no
// other instance is looked for, let alone ended. Never EndSelf.
ControllerClaim LockControllersForReading(SystemServices& services, Clock& clock,
                                          ClaimWaitObserver* observer = nullptr);

}  // namespace vlm

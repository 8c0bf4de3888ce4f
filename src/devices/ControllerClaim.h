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

// true when the process has exited within boundMs (measured on the clock).
bool WaitForInstanceExit(SystemServices& services, Clock& clock, ProcessId pid, std::uint32_t boundMs);

// true when this process holds the controller lock within boundMs.
bool TakeControllerLock(SystemServices& services, Clock& clock, std::uint32_t boundMs);

enum class ClaimOutcome {
    Claimed,  // this process holds the controllers; start-up goes on
    EndSelf,  // another instance is writing a flash (or comes first): end with 0
    Failed,   // the controllers could not be had in time: end with 1 after `message`
};

struct ControllerClaim {
    ClaimOutcome outcome = ClaimOutcome::Claimed;
    std::string message;  // one line for the user when Failed or EndSelf
};

// One process at a time per set of controllers, at start-up and before any
// controller I/O: keeps a single instance (KeepSingleInstance), waits until an
// ended instance has exited, then takes the controller lock. An instance that
// is still running when the wait is over is never raced: this one gives up.
ControllerClaim ClaimControllers(SystemServices& services, Clock& clock);

}  // namespace vlm

#include "devices/ControllerClaim.h"

#include <exception>

#include "devices/ProgramInstances.h"
#include "diag/EventLog.h"

namespace vlm {

namespace {

// Asks `done` until it answers true or boundMs have passed on the clock. The
// bound is measured, not counted, so a scaled clock keeps it in real time.
template <class Done>
bool WaitUntil(Clock& clock, std::uint32_t boundMs, Done done) {
    const Milliseconds start = clock.Now();
    for (;;) {
        if (done()) return true;
        if (clock.Now() - start >= Milliseconds(boundMs)) return false;
        clock.PauseMs(kInstanceWaitStepMs);
    }
}

// Why this instance ends with 0 without touching anything: another one is
// writing (or, by the rule that the one found first ends, this one goes).
std::string EndSelfMessage(SystemServices& services, const SingleInstanceDecision& decision) {
    if (decision.firstInstance == services.OwnProcessId())
        return "Another instance of the tool is running; this instance ends without touching the controllers.";
    return FormatEventText("The instance %u is writing a controller's flash; this instance ends without touching "
                           "the controllers.",
                           decision.firstInstance);
}

}  // namespace

bool WaitForInstanceExit(SystemServices& services, Clock& clock, ProcessId pid, std::uint32_t boundMs) {
    try {
        return WaitUntil(clock, boundMs, [&] { return services.HasExited(pid); });
    } catch (const std::exception&) {
        return false;
    }
}

bool TakeControllerLock(SystemServices& services, Clock& clock, std::uint32_t boundMs) {
    try {
        return WaitUntil(clock, boundMs, [&] { return services.TryLockControllers(); });
    } catch (const std::exception&) {
        return false;
    }
}

ControllerClaim ClaimControllers(SystemServices& services, Clock& clock) {
    SingleInstanceDecision decision = KeepSingleInstance(services);
    if (decision.action == SingleInstanceAction::EndSelf) return {ClaimOutcome::EndSelf, EndSelfMessage(services, decision)};
    if (decision.action == SingleInstanceAction::EndedOther &&
        !WaitForInstanceExit(services, clock, decision.firstInstance, kInstanceExitWaitMs)) {
        return {ClaimOutcome::Failed,
                FormatEventText("The instance %u that was asked to end is still running after %u seconds; "
                                "this instance ends without touching the controllers.",
                                decision.firstInstance, kInstanceExitWaitMs / 1000)};
    }
    if (!TakeControllerLock(services, clock, kControllerLockWaitMs)) {
        return {ClaimOutcome::Failed,
                FormatEventText("Another process has held the controllers for %u seconds; "
                                "this instance ends without touching them.",
                                kControllerLockWaitMs / 1000)};
    }
    return {};
}

}  // namespace vlm

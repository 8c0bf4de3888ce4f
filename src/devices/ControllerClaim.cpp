/*
 * Gets the controllers for one process by running a fixed chain of steps, each of which can end
 * the claim early. The runtime folder is checked first, then a single-instance decision is made,
 * then an instance told to end is waited for, and the controller lock comes last. Both waits share
 * one polling loop, which ends in success, a passed bound or a request to leave, and the callers
 * turn that into the outcome and the line for the user. Claiming for reading takes the same path
 * without the instance steps.
 */
#include "devices/ControllerClaim.h"

#include <exception>
#include <optional>

#include "devices/ProgramInstances.h"
#include "diag/EventLog.h"

namespace vlm {

namespace {

enum class WaitEnd { Done, BoundPassed, Left };

// Asks `done` until it answers true or boundMs have passed on the clock. The
// bound is measured, not counted, so a scaled clock keeps it in real time.
// The observer hears of the wait once it has to pause, and may leave it.
template <class Done>
WaitEnd WaitUntil(Clock& clock, std::uint32_t boundMs, ClaimWaitObserver* observer, const std::string& line,
                  Done done) {
    // Taken before the first question, so time spent inside `done` counts towards the bound too.
    const Milliseconds start = clock.Now();
    bool shown = false;
    for (;;) {
        // Asked ahead of the bound, so a condition that already holds succeeds without the
        // observer hearing of a wait. It also gives one last try after the final pause: with a
        // bound of 10000 ms, a pause begun at 9950 ms ends near 10050 ms, and `done` is still
        // asked before giving up.
        if (done()) return WaitEnd::Done;
        if (clock.Now() - start >= Milliseconds(boundMs)) return WaitEnd::BoundPassed;
        // Without an observer nobody can cut the wait short, and it runs until `done` or the
        // bound.
        if (observer != nullptr) {
            if (!shown) observer->WaitBegins(line);
            shown = true;
            if (observer->LeaveWait()) return WaitEnd::Left;
        }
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

// Whole seconds for the messages, rounded down: 180000 gives 180, 1999 gives 1.
std::uint32_t Seconds(std::uint32_t ms) { return ms / 1000; }

std::string InstanceExitWaitLine(ProcessId pid, std::uint32_t boundMs) {
    return FormatEventText("Waiting up to %u seconds for the instance %u that was asked to end to exit; "
                           "a close request ends this one now.",
                           Seconds(boundMs), pid);
}

std::string ControllerLockWaitLine(std::uint32_t boundMs) {
    return FormatEventText("Waiting up to %u seconds for another process to let go of the controllers; "
                           "a close request ends this one now.",
                           Seconds(boundMs));
}

WaitEnd WaitForExit(SystemServices& services, Clock& clock, ProcessId pid, std::uint32_t boundMs,
                    ClaimWaitObserver* observer) {
    try {
        return WaitUntil(clock, boundMs, observer, InstanceExitWaitLine(pid, boundMs),
                         [&] { return services.HasExited(pid); });
    } catch (const std::exception&) {
        // If it cannot be told whether the instance has exited, it counts as still running, so the
        // claim fails instead of going on beside it.
        return WaitEnd::BoundPassed;
    }
}

WaitEnd WaitForLock(SystemServices& services, Clock& clock, std::uint32_t boundMs, ClaimWaitObserver* observer) {
    try {
        return WaitUntil(clock, boundMs, observer, ControllerLockWaitLine(boundMs),
                         [&] { return services.TryLockControllers(); });
    } catch (const std::exception&) {
        // A lock attempt that throws counts as a lock not obtained.
        return WaitEnd::BoundPassed;
    }
}

ControllerClaim Failed(std::string message) { return {ClaimOutcome::Failed, std::move(message)}; }

std::optional<ControllerClaim> RuntimeFolderProblem(SystemServices& services) {
    std::string folderProblem;
    try {
        folderProblem = services.PrepareRuntimeFolder();
    } catch (const std::exception& fault) {
        folderProblem = fault.what();
    }
    // An empty text means the folder is usable, and nullopt lets the caller go on.
    if (folderProblem.empty()) return std::nullopt;
    return Failed(FormatEventText("The runtime folder cannot be used: %s; "
                                  "this instance ends without touching the controllers.",
                                  folderProblem.c_str()));
}

ControllerClaim TakeControllerLock(SystemServices& services, Clock& clock, ClaimWaitObserver* observer) {
    switch (WaitForLock(services, clock, kControllerLockWaitMs, observer)) {
        // A default ControllerClaim is already Claimed with no message. The lock was taken by the
        // `done` call that answered true, so nothing is left to do.
        case WaitEnd::Done: return {};
        case WaitEnd::Left: return {ClaimOutcome::Left, {}};
        case WaitEnd::BoundPassed: break;
    }
    return Failed(FormatEventText("Another process has held the controllers for %u seconds; "
                                  "this instance ends without touching them.",
                                  Seconds(kControllerLockWaitMs)));
}

}  // namespace

// Every line a failed claim ends with is made here.
ControllerClaim ClaimControllers(SystemServices& services, Clock& clock, ClaimWaitObserver* observer) {
    if (auto problem = RuntimeFolderProblem(services)) return *problem;
    SingleInstanceDecision decision = KeepSingleInstance(services);
    if (decision.action == SingleInstanceAction::EndSelf) return {ClaimOutcome::EndSelf, EndSelfMessage(services, decision)};
    if (decision.action == SingleInstanceAction::EndedOther) {
        switch (WaitForExit(services, clock, decision.firstInstance, kInstanceExitWaitMs, observer)) {
            // Leaves only the switch: the lock must still be taken, under its own bound. Both
            // waits together can thus last about 180 + 10 seconds.
            case WaitEnd::Done: break;
            case WaitEnd::Left: return {ClaimOutcome::Left, {}};
            case WaitEnd::BoundPassed:
                return Failed(FormatEventText("The instance %u that was asked to end is still running after %u "
                                              "seconds; this instance ends without touching the controllers.",
                                              decision.firstInstance, Seconds(kInstanceExitWaitMs)));
        }
    }
    return TakeControllerLock(services, clock, observer);
}

ControllerClaim LockControllersForReading(SystemServices& services, Clock& clock, ClaimWaitObserver* observer) {
    if (auto problem = RuntimeFolderProblem(services)) return *problem;
    return TakeControllerLock(services, clock, observer);
}

}  // namespace vlm

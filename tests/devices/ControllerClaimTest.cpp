// Start-up claims the controllers: one instance, the ended one gone, the lock
// held; past the bounds it gives up instead of racing another process.

#include "devices/ControllerClaim.h"

#include <gtest/gtest.h>

#include "Fakes.h"

namespace vlm {
namespace {

using test::FakeSystemServices;

ProcessEntry Tool(ProcessId pid) { return ProcessEntry{pid, kProgramExecutableName}; }

struct ClaimCase {
    const char* name;
    std::vector<ProcessId> instances;  // in list order; this process is 20
    std::set<ProcessId> writers;
    std::map<ProcessId, int> exitsAfterPolls;
    std::set<ProcessId> lockHolders;
    bool lockHeldForever;
    ClaimOutcome outcome;
    std::vector<std::string> events;
    std::uint32_t waitedMs;  // time spent waiting on the clock
};

TEST(ControllerClaim, EndsTheOtherInstanceWaitsForItsExitThenLocks) {
    const ClaimCase cases[] = {
        {"alone", {20}, {}, {}, {}, false, ClaimOutcome::Claimed, {"locked"}, 0},
        {"the other ends and exits at once", {10, 20}, {}, {{10, 0}}, {10}, false, ClaimOutcome::Claimed,
         {"ended 10", "exited 10", "locked"}, 0},
        {"the other takes a while to exit; the lock waits for it", {10, 20}, {}, {{10, 30}}, {10}, false,
         ClaimOutcome::Claimed, {"ended 10", "exited 10", "locked"}, 30 * kInstanceWaitStepMs},
        {"the other never exits: the controllers are never touched", {10, 20}, {}, {}, {10}, false,
         ClaimOutcome::Failed, {"ended 10"}, kInstanceExitWaitMs},
        {"the other is writing: this one ends", {10, 20}, {10}, {}, {10}, false, ClaimOutcome::EndSelf, {}, 0},
        {"this one is listed first: it ends", {20, 10}, {}, {}, {10}, false, ClaimOutcome::EndSelf, {}, 0},
        {"a process that is no instance holds the lock", {20}, {}, {}, {}, true, ClaimOutcome::Failed, {},
         kControllerLockWaitMs},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemServices services;
        services.ownPid = 20;
        services.processes = std::vector<ProcessEntry>{};
        for (ProcessId pid : c.instances) services.processes->push_back(Tool(pid));
        services.writers = c.writers;
        services.exitsAfterPolls = c.exitsAfterPolls;
        services.lockHolders = c.lockHolders;
        services.lockHeldForever = c.lockHeldForever;
        ManualClock clock;

        ControllerClaim claim = ClaimControllers(services, clock);
        EXPECT_EQ(claim.outcome, c.outcome);
        EXPECT_EQ(services.events, c.events);
        EXPECT_EQ(services.lockHeld, c.outcome == ClaimOutcome::Claimed);
        EXPECT_EQ(clock.Now(), Milliseconds(c.waitedMs));
        // Every end without the controllers says why.
        EXPECT_EQ(claim.message.empty(), c.outcome == ClaimOutcome::Claimed) << claim.message;
    }
}

TEST(ControllerClaim, AnInstanceThatEndsItselfNamesTheOneThatWrites) {
    FakeSystemServices services;
    services.ownPid = 20;
    services.processes = std::vector<ProcessEntry>{Tool(4100), Tool(20)};
    services.writers = {4100};
    ManualClock clock;
    ControllerClaim claim = ClaimControllers(services, clock);
    EXPECT_EQ(claim.outcome, ClaimOutcome::EndSelf);
    EXPECT_EQ(claim.message,
              "The instance 4100 is writing a controller's flash; this instance ends without touching the "
              "controllers.");
}

TEST(ControllerClaim, AnInstanceStillRunningIsNamedAndTheLockIsNeverTried) {
    FakeSystemServices services;
    services.ownPid = 20;
    services.processes = std::vector<ProcessEntry>{Tool(4100), Tool(20)};
    ManualClock clock;
    ControllerClaim claim = ClaimControllers(services, clock);
    EXPECT_EQ(claim.outcome, ClaimOutcome::Failed);
    EXPECT_NE(claim.message.find("4100"), std::string::npos) << claim.message;
    EXPECT_NE(claim.message.find("180 seconds"), std::string::npos) << claim.message;
    EXPECT_EQ(services.lockAttempts, 0);
}

}  // namespace
}  // namespace vlm

// Start-up claims the controllers: one instance, the ended one gone, the lock
// held; past the bounds it gives up instead of racing another process.

#include "devices/ControllerClaim.h"

#include <gtest/gtest.h>

#include "Fakes.h"

namespace vlm {
namespace {

using test::FakeSystemServices;

// Carries the program's own executable name, so the claim counts the entry as an instance; the
// tests tell instances apart by process id alone.
ProcessEntry Tool(ProcessId pid) { return ProcessEntry{pid, kProgramExecutableName}; }

// One start-up: the fields down to lockHeldForever set up the fake services, the rest is what must
// be seen afterwards. The order of the instances matters: with {10, 20} process 10 comes first and
// is asked to end, with {20, 10} this process ends itself.
struct ClaimCase {
    const char* name;
    std::vector<ProcessId> instances;  // in list order; this process is 20
    std::set<ProcessId> writers;
    // How many times the fake answers that a process is still running: 10 mapped to 0 has exited
    // at the first question, 10 mapped to 30 at the thirty-first. A process without an entry never
    // exits.
    std::map<ProcessId, int> exitsAfterPolls;
    // The fake drops a holder only when it reports that process as exited, so a lock tried before
    // the exit has been seen is refused.
    std::set<ProcessId> lockHolders;
    bool lockHeldForever;
    ClaimOutcome outcome;
    // The exact sequence, so an extra end or a lock taken too early fails the case. A refused
    // attempt at the lock leaves no entry here.
    std::vector<std::string> events;
    std::uint32_t waitedMs;  // time spent waiting on the clock
};

// The waits run on a clock the test can read, so their length is checked exactly. With 30 refusals
// the exit is seen after 30 steps, which gives 30 * kInstanceWaitStepMs; when the exit never
// comes, the time stops at kInstanceExitWaitMs and no "locked" follows.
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
        // The lock must be held after a claim and not held after any other outcome, so the outcome
        // alone tells a caller whether it has the controllers.
        EXPECT_EQ(services.lockHeld, c.outcome == ClaimOutcome::Claimed);
        // Compared for equality, so one step too many fails just as one too few does.
        EXPECT_EQ(clock.Now(), Milliseconds(c.waitedMs));
        // Every end without the controllers says why.
        EXPECT_EQ(claim.message.empty(), c.outcome == ClaimOutcome::Claimed) << claim.message;
    }
}

// Process 4100 is listed first, where an idle instance would be asked to end; because it is
// writing, this process ends instead.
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

// A process that only reads takes the lock, or waits for it, but never ends
// another instance, not even one that is not writing.
TEST(ControllerClaim, AReaderTakesTheLockAndEndsNobody) {
    // Process 10 is listed first and is not writing, so ClaimControllers would end it;
    // LockControllersForReading must leave it running in both rounds.
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by an update" : "free");
        FakeSystemServices services;
        services.ownPid = 20;
        services.processes = std::vector<ProcessEntry>{Tool(10), Tool(20)};
        // The other instance, an update, holds the lock until it exits; it
        // would exit at once if it were ended.
        if (held) services.lockHolders = {10};
        // In the fake, asking whether 10 has exited would also free the lock. A reader that asked
        // would get the lock and fail the checks on the outcome and the events.
        services.exitsAfterPolls = {{10, 0}};
        ManualClock clock;
        ControllerClaim claim = LockControllersForReading(services, clock);
        EXPECT_EQ(claim.outcome, held ? ClaimOutcome::Failed : ClaimOutcome::Claimed);
        EXPECT_EQ(services.lockHeld, !held);
        EXPECT_EQ(services.events, held ? std::vector<std::string>{} : std::vector<std::string>{"locked"});
        // When held, the reader keeps trying until the lock's own bound has passed; when free, it
        // has the lock without any wait.
        EXPECT_EQ(clock.Now(), Milliseconds(held ? kControllerLockWaitMs : 0));
    }
}

// Records what a wait shows and leaves it after a number of questions.
class RecordingWait final : public ClaimWaitObserver {
public:
    std::vector<std::string> lines;
    int questions = 0;
    int leaveAtQuestion = -1;  // never
    void WaitBegins(const std::string& line) override { lines.push_back(line); }
    // Counts first and compares for equality: with leaveAtQuestion at 3 the answers are no, no,
    // yes, and no again after that. The count starts from 1, so -1 is never met.
    bool LeaveWait() override { return ++questions == leaveAtQuestion; }
};

// The observer is shown a line when a wait begins and is then asked whether to leave. The expected
// times fix the rhythm, one question ahead of each step: leaving at question 3 costs two steps,
// leaving at question 1 costs none.
TEST(ControllerClaim, EachWaitIsShownOnceWithThePidAndTheBoundAndCanBeLeft) {
    struct Case {
        const char* name;
        std::vector<ProcessId> instances;
        std::map<ProcessId, int> exitsAfterPolls;
        bool lockHeldForever;
        int leaveAtQuestion;
        ClaimOutcome outcome;
        // The number of entries must equal the number of lines shown, so an exit seen at the first
        // question has to stay silent.
        std::vector<std::string> shown;  // parts of each line shown, in order
        std::uint32_t waitedMs;
    };
    const Case cases[] = {
        {"nothing to wait for: nothing shown", {20}, {}, false, -1, ClaimOutcome::Claimed, {}, 0},
        {"the ended instance exits at once: nothing shown", {10, 20}, {{10, 0}}, false, -1, ClaimOutcome::Claimed,
         {}, 0},
        {"an ended instance that takes its time", {4100, 20}, {{4100, 5}}, false, -1, ClaimOutcome::Claimed,
         {"Waiting up to 180 seconds for the instance 4100 that was asked to end to exit"},
         5 * kInstanceWaitStepMs},
        {"left while waiting for the ended instance", {4100, 20}, {}, false, 3, ClaimOutcome::Left,
         {"instance 4100"}, 2 * kInstanceWaitStepMs},
        {"the lock: shown with its bound", {20}, {}, true, -1, ClaimOutcome::Failed,
         {"Waiting up to 10 seconds for another process to let go of the controllers"}, kControllerLockWaitMs},
        {"left while waiting for the lock", {20}, {}, true, 1, ClaimOutcome::Left,
         {"a close request ends this one now"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemServices services;
        services.ownPid = 20;
        services.processes = std::vector<ProcessEntry>{};
        for (ProcessId pid : c.instances) services.processes->push_back(Tool(pid));
        services.exitsAfterPolls = c.exitsAfterPolls;
        services.lockHeldForever = c.lockHeldForever;
        RecordingWait wait;
        wait.leaveAtQuestion = c.leaveAtQuestion;
        ManualClock clock;

        ControllerClaim claim = ClaimControllers(services, clock, &wait);
        EXPECT_EQ(claim.outcome, c.outcome);
        // An ASSERT, because the loop below indexes wait.lines by the size of c.shown. A mismatch
        // ends the whole test, and the remaining cases do not run.
        ASSERT_EQ(wait.lines.size(), c.shown.size()) << ::testing::PrintToString(wait.lines);
        for (std::size_t i = 0; i < c.shown.size(); ++i)
            EXPECT_NE(wait.lines[i].find(c.shown[i]), std::string::npos) << wait.lines[i];
        EXPECT_EQ(clock.Now(), Milliseconds(c.waitedMs));
        // A wait that was left touched nothing: the lock was not taken.
        if (c.outcome == ClaimOutcome::Left) {
            EXPECT_FALSE(services.lockHeld);
        }
        // Only Failed may carry a message here; Claimed and Left must leave it empty.
        EXPECT_TRUE(claim.message.empty() || c.outcome == ClaimOutcome::Failed);
    }
}

// Process 10 is listed first and idle, so an ordinary claim would end it; the empty list of ended
// processes shows that the folder is checked before that. The text from PrepareRuntimeFolder
// appears unchanged inside the message.
TEST(ControllerClaim, AnUnusableRuntimeFolderEndsTheRunBeforeAnyProcessIsLookedAt) {
    FakeSystemServices services;
    services.ownPid = 20;
    services.processes = std::vector<ProcessEntry>{Tool(10), Tool(20)};
    services.runtimeFolderProblem = "/run/VLM318FWUpdate can be written by other users (mode 0777)";
    ManualClock clock;
    ControllerClaim claim = ClaimControllers(services, clock);
    EXPECT_EQ(claim.outcome, ClaimOutcome::Failed);
    EXPECT_EQ(claim.message,
              "The runtime folder cannot be used: /run/VLM318FWUpdate can be written by other users (mode 0777); "
              "this instance ends without touching the controllers.");
    EXPECT_TRUE(services.ended.empty());
    // Refused attempts are counted too, so zero means that the lock was not even tried, which
    // lockHeld alone could not show.
    EXPECT_EQ(services.lockAttempts, 0);
}

// Without an entry in exitsAfterPolls process 4100 never exits, so the claim runs into the exit
// bound. The message must give both the process and the bound.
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

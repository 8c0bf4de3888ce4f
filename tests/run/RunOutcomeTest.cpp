// What a run says about how it ended: one line per controller, shared by the
// console's summary and the lines of a silent run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/RunContext.h"
#include "upgrade/RunOutcome.h"

namespace vlm {
namespace {

using ::testing::ElementsAre;

class RunOutcomeTest : public ::testing::Test {
protected:
    RunOutcomeTest() {
        context.ucHostCount = 2;
        context.Hosts[0].ucBus = 3;
        context.Hosts[0].strVersion = "120605_00_0A_00";
        context.Hosts[1].ucBus = 0x1a;
        context.Hosts[1].ucDevice = 0x1f;
        context.Hosts[1].ucFunction = 7;
        context.firmwareImage.versionText = "120605_00_0B_00";
    }
    CUtility context;
    RunOutcome outcome;
};

TEST_F(RunOutcomeTest, EachEndingOfAControllerInOneLine) {
    outcome.BeginHosts(context);
    outcome.HostStep(0, "write 40 %");
    // The failed line takes its place from the latest HostStep, here "write 40 %", and puts the
    // function name before the code.
    outcome.HostFailed(0, "Update_Firmware", -1);
    outcome.HostSkipped(1, "a close request came first");
    EXPECT_THAT(outcome.SummaryLines(context, false),
                ElementsAre("0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  failed at write 40 % "
                            "(Update_Firmware: -1, IO error)",
                            "0000:1a:1f.7  unknown -> 120605_00_0B_00  skipped (a close request came first)"));

    // A later ending replaces the earlier one of the same controller. With an empty function name
    // the brackets hold only the code and its text, and the fourth argument replaces "write 40 %"
    // as the place of the failure.
    outcome.HostFailed(0, "", -2, "version check");
    outcome.HostVersionAfter(0, "990101_00_00_01");
    outcome.HostSucceeded(1);
    EXPECT_THAT(outcome.SummaryLines(context, true),
                ElementsAre("0000:03:00.0  120605_00_0A_00 compared with 120605_00_0B_00  failed at version check "
                            "(-2, FW Unmatch), it runs 990101_00_00_01",
                            "0000:1a:1f.7  unknown compared with 120605_00_0B_00  OK"));
}

// The versions before are those the workers were handed, not later ones.
TEST_F(RunOutcomeTest, VersionBeforeIsTakenWhenTheWorkersBegin) {
    outcome.BeginHosts(context);
    context.Hosts[0].strVersion = "120605_00_0B_00";
    outcome.HostSucceeded(0);
    EXPECT_EQ(outcome.SummaryLines(context, false)[0], "0000:03:00.0  120605_00_0A_00 -> 120605_00_0B_00  OK");
}

TEST_F(RunOutcomeTest, FailureLinesNameTheRunThenEveryControllerNotOk) {
    EXPECT_THAT(outcome.FailureLines(context, false), ElementsAre());
    outcome.RunFailed("first reason");
    // The first reason is kept, so a follow-up failure cannot hide the cause.
    outcome.RunFailed("a later one");
    // Before the workers: the run's reason only, and no summary.
    EXPECT_THAT(outcome.FailureLines(context, false), ElementsAre("first reason"));
    EXPECT_THAT(outcome.SummaryLines(context, false), ElementsAre());

    // From here on controllers are listed too. Controller 0 succeeded and stays out of the failure
    // lines; controller 1 was given no ending, which counts as "did not finish".
    outcome.BeginHosts(context);
    outcome.HostSucceeded(0);
    EXPECT_THAT(outcome.FailureLines(context, false),
                ElementsAre("first reason", "0000:1a:1f.7  unknown -> 120605_00_0B_00  did not finish"));
}

}  // namespace
}  // namespace vlm

// A driver that will not let go of its controller, and a probe that leaves a
// controller without its driver, on the served board: the tool reads the
// `driver` link back and acts on what it finds.
#include "RehearsalFixture.h"
#include "controller/CDazodudu.h"
#include "ui/UnattendedLines.h"

namespace vlm::test {
namespace {

using DriverBindingRehearsal = Rehearsal;

bool JournalHolds(const Outcome& outcome, const std::string& text) {
    return std::any_of(outcome.journal.begin(), outcome.journal.end(), [&](const json& record) {
        return record.value("MESSAGE", "").find(text) != std::string::npos;
    });
}

long CountActions(const std::vector<json>& actions, const char* name) {
    return std::count_if(actions.begin(), actions.end(), [name](const json& action) { return action["action"] == name; });
}

// unbind answers EBUSY: xhci_hcd stays bound, so the firmware is not
// restarted under it; the flash holds the new firmware, which runs after the
// next reboot, and the run says so.
TEST_F(DriverBindingRehearsal, RefusedUnbindLeavesTheFirmwareRunningUnderItsDriver) {
    scenario["controllers"][0]["unbind_refused"] = true;
    const Outcome outcome = Rehearse({"/S"});
    ASSERT_EQ(outcome.exitCode, "0") << outcome.Describe();
    ASSERT_TRUE(outcome.state.is_object()) << outcome.Describe();

    const json& first = ControllerState(outcome.state, 3);
    EXPECT_EQ(first["restarts"], 0) << outcome.state["sysfs_actions"].dump();
    EXPECT_EQ(first["status_register"], kAllBlocksProtected);
    EXPECT_EQ(CompleteImageVersion(Flash(0)), kNewVersion);
    EXPECT_TRUE(outcome.state["served_functions"][kFirst]["driver_bound"].get<bool>());
    for (const json& action : ActionsOn(outcome.state, kFirst)) {
        EXPECT_TRUE(action["driver_bound"].get<bool>()) << action.dump();
        EXPECT_EQ(action["restarts"], 0) << action.dump();
    }
    ExpectUpdated(outcome, 1, 5);  // the other controller as ever

    const std::string line = RestartDeferredText(kFirst);
    EXPECT_NE(outcome.err.find(UnattendedLine(line) + "\n"), std::string::npos) << outcome.Describe();
    EXPECT_TRUE(JournalHolds(outcome, line)) << outcome.Describe();
}

// drivers_probe answers success but the driver does not take the function,
// and the driver's bind fails: one bind is tried, and the run names the
// controller left without a driver.
TEST_F(DriverBindingRehearsal, FailedProbeIsFollowedByOneBindThenNamed) {
    scenario["controllers"][1]["probe_fails"] = true;
    scenario["controllers"][1]["bind_fails"] = true;
    const Outcome outcome = Rehearse({"/S"});
    ASSERT_EQ(outcome.exitCode, "0") << outcome.Describe();
    ASSERT_TRUE(outcome.state.is_object()) << outcome.Describe();

    EXPECT_EQ(ControllerState(outcome.state, 5)["restarts"], 1);
    EXPECT_EQ(CompleteImageVersion(Flash(1)), kNewVersion);
    const std::vector<json> actions = ActionsOn(outcome.state, kSecond);
    auto probe = NextAction(actions, "probe", NextAction(actions, "unbind", actions.begin()));
    ASSERT_NE(probe, actions.end()) << outcome.state["sysfs_actions"].dump();
    EXPECT_FALSE((*probe)["driver_bound"].get<bool>());
    auto bind = NextAction(actions, "bind", probe);
    ASSERT_NE(bind, actions.end()) << outcome.state["sysfs_actions"].dump();
    EXPECT_FALSE((*bind)["driver_bound"].get<bool>());
    EXPECT_EQ(CountActions(actions, "bind"), 1) << outcome.state["sysfs_actions"].dump();
    EXPECT_FALSE(outcome.state["served_functions"][kSecond]["driver_bound"].get<bool>());
    EXPECT_TRUE(outcome.state["served_functions"][kFirst]["driver_bound"].get<bool>());

    const std::string line = NoDriverText(kSecond);
    EXPECT_NE(outcome.err.find(UnattendedLine(line) + "\n"), std::string::npos) << outcome.Describe();
    EXPECT_TRUE(JournalHolds(outcome, line)) << outcome.Describe();
}

}  // namespace
}  // namespace vlm::test

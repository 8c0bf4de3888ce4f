// The ends of a run and the start-up, checked end to end through the exit
// code, the dialogs shown and the board's state report.
#include "run/RunFixture.h"

namespace vlm::test {
namespace {

using EndingTest = RunFixture;

std::vector<bool> ControlBits(const nlohmann::json& state) {
    std::vector<bool> bits;
    for (const auto& controller : state["controllers"]) bits.push_back(controller["control_bit"].get<bool>());
    return bits;
}

std::vector<int> DeviceEnables(const nlohmann::json& state) {
    std::vector<int> enables;
    for (const auto& controller : state["controllers"]) enables.push_back(controller["device_enables"].get<int>());
    return enables;
}

// A finished run ends at the window's timer tick: the controllers are
// enabled again, their control bits set, and the process ends with 0.
TEST_F(EndingTest, TimerTickEndsAFinishedRunWithControllersEnabledAndControlBitsSet) {
    // The same run without the tick, for its count of enables.
    ui.ExpectRestart({DialogResult::Cancel, 0}, true);
    ASSERT_EQ(RunTool("/M"), 0);
    const std::vector<int> enablesWithoutTick = DeviceEnables(State());
    EXPECT_EQ(ControlBits(State()), (std::vector<bool>{false, false})) << "set by the tick only";

    WriteFile("board/host0.bin", BoardImage(kOldVersion));
    WriteFile("board/host1.bin", BoardImage(kOldVersion));
    std::optional<int> quitAtTick;
    ui.ExpectRestart({DialogResult::Cancel, 0}, true, [&] {
        runningApp.load()->OnTimer();
        quitAtTick = ui.QuitCode();
    });
    EXPECT_EQ(RunTool("/M"), 0);
    EXPECT_EQ(quitAtTick, 0);
    EXPECT_EQ(ControlBits(State()), (std::vector<bool>{true, true}));
    std::vector<int> expected = enablesWithoutTick;
    for (int& count : expected) ++count;
    EXPECT_EQ(DeviceEnables(State()), expected);
}

TEST_F(EndingTest, TimerTickBeforeTheRunFinishedDoesNotEndIt) {
    // A tick while the licence is up: the master worker has not even started.
    std::optional<int> quitAtTick;
    ui.ExpectAgreement(DialogResult::Ok, std::nullopt, [&] {
          runningApp.load()->OnTimer();
          quitAtTick = ui.QuitCode();
      }).ExpectRestart({DialogResult::Cancel, 0}, true);
    EXPECT_EQ(RunTool(""), 0);
    EXPECT_FALSE(quitAtTick.has_value());
    EXPECT_EQ(FlashVersion("host0.bin"), kNewVersion);
}

// The master worker's failure path sets every controller's control bit.
TEST_F(EndingTest, FailedRunSetsEveryControlBit) {
    scenario["controllers"][1]["faults"] = {{{"kind", "version_override"}, {"version", "990101_00_00_01"}}};
    EXPECT_EQ(RunTool("/S"), 1);
    EXPECT_EQ(ControlBits(State()), (std::vector<bool>{true, true}));
}

// ---------------------------------------------------------------------------
// Start-up.

TEST_F(EndingTest, RescanSwitchRescansTheDeviceTreeOnce) {
    EXPECT_EQ(RunTool("/S /C"), 0);
    EXPECT_EQ(State()["device_rescans"], 1);
}

TEST_F(EndingTest, NoRescanWithoutTheSwitch) {
    EXPECT_EQ(RunTool("/S"), 0);
    EXPECT_EQ(State()["device_rescans"], 0);
}

TEST_F(EndingTest, NoDriverIsLoadedBeforeTheLicenceIsAccepted) {
    ui.ExpectAgreement(DialogResult::Cancel);
    EXPECT_EQ(RunTool(""), 246);
    EXPECT_EQ(State()["driver_loads"], 0);
    EXPECT_EQ(State()["config_accesses"], 0);
}

TEST_F(EndingTest, DriverIsLoadedOnceTheLicenceIsAccepted) {
    ui.ExpectAgreement(DialogResult::Ok).ExpectRestart({DialogResult::Cancel, 0}, true);
    EXPECT_EQ(RunTool(""), 0);
    EXPECT_GE(State()["driver_loads"].get<int>(), 1);
    EXPECT_FALSE(State()["driver_loaded"].get<bool>()) << "unloaded at the end";
}

struct InstanceCase {
    const char* name;
    nlohmann::json instances;
    int exitCode;
    bool programmed;
    std::vector<int> ended;
};

class SingleInstanceTest : public RunFixture, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(SingleInstanceTest, KeepsOneInstance) {
    const InstanceCase& c = GetParam();
    scenario["instances"] = c.instances;
    EXPECT_EQ(RunTool("/S"), c.exitCode);
    EXPECT_EQ(FlashVersion("host0.bin"), c.programmed ? kNewVersion : kOldVersion);
    EXPECT_EQ(State()["ended_instances"].get<std::vector<int>>(), c.ended);
    if (!c.programmed) {
        EXPECT_EQ(State()["driver_loads"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleInstanceTest,
    ::testing::Values(
        // An older instance that writes nothing is ended; this one goes on.
        InstanceCase{"OtherIsEnded",
                     {{{"pid", 4100}, {"name", "VLM318FWUpdate"}, {"writing", false}}, {{"self", true}}}, 0, true, {4100}},
        // This one is the first listed: it yields to the other.
        InstanceCase{"ThisOneEnds",
                     {{{"self", true}}, {{"pid", 4100}, {"name", "VLM318FWUpdate"}, {"writing", false}}}, 0, false, {}},
        // An instance that writes a flash is never ended: this one yields.
        InstanceCase{"WriterIsKept",
                     {{{"pid", 4100}, {"name", "VLM318FWUpdate"}, {"writing", true}}, {{"self", true}}}, 0, false, {}},
        // Another program's name is not an instance.
        InstanceCase{"OtherProgramIgnored",
                     {{{"pid", 4100}, {"name", "vlm318fwupdate"}, {"writing", false}}, {{"self", true}}}, 0, true, {}}),
    [](const ::testing::TestParamInfo<InstanceCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vlm::test

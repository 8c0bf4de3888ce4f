// An emulated board's instances: the runs of the same scenario file (through
// the services given for them), or the scenario's own "instances" list.

#include <gtest/gtest.h>

#include <memory>

#include "Fakes.h"
#include "devices/ProgramInstances.h"
#include "platform/emulated/EmulatedDeviceServices.h"

namespace vlm {
namespace {

// A refused document marks the test as failed but does not stop it; the caller then gets whatever
// the scenario holds.
DeviceServicesScenario Parsed(const nlohmann::json& document) {
    DeviceServicesScenario scenario;
    std::string error;
    EXPECT_TRUE(ParseDeviceServicesScenario(document, scenario, error)) << error;
    return scenario;
}

// With no instances in the scenario, the process list, the end request, the exit, the lock and the
// write mark all go through to the shared services. Process 650 stands ahead of 700 in their list
// and is therefore the one ended.
TEST(EmulatedRuns, WithoutAnInstancesKeyTheBoardsRunsAreTheInstances) {
    auto runs = std::make_shared<test::FakeSystemServices>();
    runs->ownPid = 700;
    runs->processes = std::vector<ProcessEntry>{{650, kProgramExecutableName}, {700, kProgramExecutableName}};
    runs->exitsAfterPolls = {{650, 0}};
    EmulatedDeviceServices services(Parsed(nlohmann::json::object()), 700, runs);

    EXPECT_EQ(KeepSingleInstance(services).action, SingleInstanceAction::EndedOther);
    EXPECT_EQ(runs->ended, std::vector<ProcessId>{650});
    EXPECT_TRUE(services.HasExited(650));
    // The board's own report names the ended run too, although the shared services carried out the
    // end.
    EXPECT_EQ(services.TopLevelStateReport()["ended_instances"], nlohmann::json::array({650}));
    EXPECT_TRUE(services.TryLockControllers());
    EXPECT_TRUE(runs->lockHeld);
    {
        FlashWriterMark writing(services);
        // The mark reaches the shared services, and leaving the block takes it back there as well.
        EXPECT_EQ(runs->writeNesting, 1);
    }
    EXPECT_EQ(runs->writeNesting, 0);
}

TEST(EmulatedRuns, AnInstancesKeyListsThemInsteadAndTheLockStaysTheBoards) {
    auto runs = std::make_shared<test::FakeSystemServices>();
    // This run must stay out of sight: the scenario's list replaces the shared one, so 4100 is
    // ended and 650 is left alone.
    runs->processes = std::vector<ProcessEntry>{{650, kProgramExecutableName}};
    EmulatedDeviceServices services(
        Parsed({{"instances", {{{"pid", 4100}}, {{"self", true}}}}}), 700, runs);

    EXPECT_EQ(KeepSingleInstance(services).action, SingleInstanceAction::EndedOther);
    EXPECT_TRUE(runs->ended.empty());
    EXPECT_EQ(services.TopLevelStateReport()["ended_instances"], nlohmann::json::array({4100}));
    // The shared fake has no exit entry for 4100 and would answer no, so this yes comes from the
    // emulated board itself.
    EXPECT_TRUE(services.HasExited(4100));
    // The lock is still asked of the shared services, so holding it there is enough to refuse the
    // board.
    runs->lockHeldForever = true;
    EXPECT_FALSE(services.TryLockControllers());
}

TEST(EmulatedRuns, MountedStorageAndTheInhibitorKeyAreRead) {
    DeviceServicesScenario scenario = Parsed(nlohmann::json::parse(R"({
        "inhibit_shutdown": true,
        "controllers": [{"bus": 3, "description": "Velmont XHCI Controller", "usb": [{"ports": 2, "devices": [
            {"port": 1, "hub": true, "ports": 2, "devices": [
                {"port": 2, "mount": {"device": "/dev/sdb1", "at": "/media/stick"}}]},
            {"port": 2, "status": "no_device", "mount": {"device": "/dev/sdc1", "at": "/media/gone"}}]}]}]})"));
    EXPECT_TRUE(scenario.inhibitShutdown);
    EmulatedDeviceServices services(scenario, 700);
    PciDeviceNode node{"03:00.0", "", 3, 0};
    // The stick is found although it hangs on a hub below the root hub. The device with the status
    // "no_device" is left out despite its "mount" entry.
    EXPECT_EQ(services.MountedStorageBelow(node), (std::vector<MountedStorage>{{"/dev/sdb1", "/media/stick"}}));
    EXPECT_TRUE(services.FlushFileSystems(services.MountedStorageBelow(node)));
    services.ChangeDeviceState(node, DeviceStateChange::Disable);
    // Disabling the controller takes its USB tree away, and the mounted stick goes with it.
    EXPECT_TRUE(services.MountedStorageBelow(node).empty());
    EXPECT_EQ(services.TopLevelStateReport()["file_system_flushes"], 1);

    DeviceServicesScenario bad;
    std::string error;
    EXPECT_FALSE(ParseDeviceServicesScenario(
        nlohmann::json::parse(R"({"controllers": [{"usb": [{"devices": [{"port": 1, "mount": {"at": "/m"}}]}]}]})"), bad,
        error));
    EXPECT_EQ(error, "controllers[0].usb[0].devices[0].mount: needs \"device\" and \"at\"");
}

}  // namespace
}  // namespace vlm

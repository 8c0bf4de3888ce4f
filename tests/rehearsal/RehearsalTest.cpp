// The unchanged tool on the real Linux platform (libpci over sysfs, the sysfs
// device manager and USB tree, the journal, systemctl, /run and /var/lib),
// against an emulated board served as sysfs in a private namespace
// (scripts/rehearse.sh). Every case checks what the board ends with: flash
// bytes, status register, the state report and what the served files saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RehearsalFixture.h"
#include "diag/EventLog.h"
#include "support/FlashCheck.h"

namespace vlm::test {
namespace {

// Each journal record has the fields JournalEventSink writes: an event its
// code place, a controller's result record its address and outcome.
void ExpectWellFormedJournal(const Outcome& outcome) {
    for (const json& record : outcome.journal) {
        const std::string message = record.value("MESSAGE", "");
        EXPECT_FALSE(message.empty()) << record.dump();
        EXPECT_EQ(message.find('\r'), std::string::npos) << record.dump();
        EXPECT_TRUE(record.value("PRIORITY", "") == "3" || record.value("PRIORITY", "") == "4" ||
                    record.value("PRIORITY", "") == "6")
            << record.dump();
        EXPECT_EQ(record.value("SYSLOG_IDENTIFIER", ""), "VLMT 318X MP Tool") << record.dump();
        EXPECT_FALSE(record.value("MESSAGE_ID", "").empty()) << record.dump();
        if (record.value("MESSAGE_ID", "") == kResultMessageId) {
            EXPECT_FALSE(record.value("VLM_ADDRESS", "").empty()) << record.dump();
            EXPECT_FALSE(record.value("VLM_OUTCOME", "").empty()) << record.dump();
            continue;
        }
        EXPECT_FALSE(record.value("CODE_FUNC", "").empty()) << record.dump();
        EXPECT_FALSE(record.value("CODE_LINE", "").empty()) << record.dump();
    }
}

// The journal's result record of the controller at `address`; null when none.
json ResultRecordOf(const Outcome& outcome, const std::string& address) {
    for (const json& record : outcome.journal) {
        if (record.value("MESSAGE_ID", "") == kResultMessageId && record.value("VLM_ADDRESS", "") == address)
            return record;
    }
    return nullptr;
}

// The whole silent update through the real composition ends with the same
// flash bytes as the emulated composition's; the device-state changes come in
// order; a function of another PCI domain is never touched; the journal gets
// well-formed records; a silent run never restarts the machine.
TEST_F(Rehearsal, SilentUpdateOfTwoControllersMatchesTheEmulatedRun) {
    const EmulatedOutcome emulated = RunEmulated({"/S"});
    ASSERT_EQ(emulated.exitCode, 0);

    const Outcome outcome = Rehearse({"/S"});
    ASSERT_EQ(outcome.runnerExit, 0) << outcome.Describe();
    ASSERT_EQ(outcome.exitCode, "0") << outcome.Describe();
    ASSERT_TRUE(outcome.state.is_object()) << outcome.Describe();
    EXPECT_EQ(Flash(0), emulated.host0);
    EXPECT_EQ(Flash(1), emulated.host1);
    ExpectUpdated(outcome, 0, 3);
    ExpectUpdated(outcome, 1, 5);
    EXPECT_FALSE(outcome.state["driver_loaded"].get<bool>());

    // Per controller: programmed completely, then unbound, its firmware
    // restarted, then probed again (bound).
    for (const auto& [function, bus] : {std::pair{kFirst, 3}, std::pair{kSecond, 5}}) {
        const json& controller = ControllerState(outcome.state, bus);
        const std::vector<json> actions = ActionsOn(outcome.state, function);
        auto unbind = NextAction(actions, "unbind", actions.begin());
        ASSERT_NE(unbind, actions.end()) << function << outcome.state["sysfs_actions"].dump();
        EXPECT_EQ((*unbind)["restarts"], 0) << function;
        EXPECT_EQ((*unbind)["writes"], controller["commands"]["0x1E"]) << function << ": unbound before its flash was written";
        auto probe = NextAction(actions, "probe", unbind);
        ASSERT_NE(probe, actions.end()) << function << ": not bound again";
        EXPECT_EQ((*probe)["restarts"], 1) << function;
        EXPECT_TRUE(controller["device_enabled"].get<bool>()) << function;
        EXPECT_EQ(controller["device_disables"], 1) << function;
    }
    // The domain rule: 0001:03:00.0 carries the maker's identifiers, is never unbound.
    EXPECT_TRUE(ActionsOn(outcome.state, kOtherDomain).empty()) << outcome.state["sysfs_actions"].dump();
    EXPECT_EQ(outcome.state["served_functions"][kOtherDomain]["unbinds"], 0);
    EXPECT_TRUE(outcome.state["served_functions"][kOtherDomain]["driver_bound"].get<bool>());

    // Journal: well-formed records; with logind's inhibitor a clean silent
    // run reports nothing but each controller's result (the mounted stick's
    // notice is one below).
    ExpectWellFormedJournal(outcome);
    for (const char* function : {kFirst, kSecond}) {
        const json result = ResultRecordOf(outcome, function);
        ASSERT_TRUE(result.is_object()) << function << outcome.Describe();
        EXPECT_EQ(result.value("VLM_OUTCOME", ""), "updated") << result.dump();
        EXPECT_EQ(result.value("VLM_VERSION_AFTER", ""), kNewVersion) << result.dump();
        EXPECT_EQ(result.value("VLM_DRIVER_BOUND", ""), "true") << result.dump();
        EXPECT_EQ(result.value("VLM_FIRMWARE_RESTARTED", ""), "true") << result.dump();
    }
    EXPECT_TRUE(outcome.systemctl.empty()) << outcome.systemctl.front();

    // logind's inhibitor, as on a real machine: held while the flashes change.
    EXPECT_TRUE(FlashWrittenOnlyUnderTheInhibitor(outcome));
    for (const json& record : outcome.journal)
        EXPECT_EQ(record.value("MESSAGE", "").find("without a shutdown and sleep inhibitor"), std::string::npos);
}

// The switches that choose or stop: the same exit code, flash bytes, version
// file and device-state changes as in the emulated composition.
struct SwitchCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* firstVersion;   // what each flash ends with
    const char* secondVersion;
    const char* readFunction;   // a function whose configuration space the run read
    bool deviceBehindAHub = false;  // a keyboard on a hub on the first controller's root hub
};

// Names the case in the test's name (not its bytes).
void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

class RehearsedSwitches : public Rehearsal, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(RehearsedSwitches, MatchTheEmulatedRun) {
    const SwitchCase& c = GetParam();
    if (c.deviceBehindAHub) {
        scenario["controllers"][0]["usb"][0]["devices"] = json::parse(
            R"([{ "port": 3, "hub": true, "ports": 4, "devices": [ { "port": 1, "name": "keyboard" } ] }])");
    }
    const EmulatedOutcome emulated = RunEmulated(c.arguments);
    const Outcome outcome = Rehearse(c.arguments);
    EXPECT_EQ(outcome.exitCode, std::to_string(emulated.exitCode)) << outcome.Describe();
    EXPECT_EQ(Flash(0), emulated.host0);
    EXPECT_EQ(Flash(1), emulated.host1);
    EXPECT_EQ(ReadText(dir / "tool" / "VLM318xVersion.txt"), emulated.versionFile);
    EXPECT_EQ(CompleteImageVersion(Flash(0)), c.firstVersion);
    EXPECT_EQ(CompleteImageVersion(Flash(1)), c.secondVersion);
    ASSERT_TRUE(outcome.state.is_object()) << outcome.Describe();
    EXPECT_EQ(outcome.state["device_rescans"], emulated.state["device_rescans"]);
    for (int bus : {3, 5}) {
        for (const char* key : {"device_disables", "device_enabled", "restarts", "status_register", "config_accesses"})
            EXPECT_EQ(ControllerState(outcome.state, bus)[key], ControllerState(emulated.state, bus)[key]) << bus << key;
    }
    // /N scans behind the root port only when the served table holds the
    // product string.
    EXPECT_GT(outcome.state["served_functions"][c.readFunction].value("config_accesses", 0), 0) << c.readFunction;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, RehearsedSwitches,
    ::testing::Values(SwitchCase{"Versions", {"/S", "/O"}, kOldVersion, kOldVersion, kFirst},
                      SwitchCase{"Verify", {"/S", "/V"}, kOldVersion, kOldVersion, kSecond},
                      SwitchCase{"OneAddressAfterARescan", {"/S", "/C", "/P", "5:0:0"}, kOldVersion, kNewVersion, kSecond},
                      SwitchCase{"ProductStringFromTheServedTable", {"/S", "/NVB-318"}, kOldVersion, kOldVersion,
                                 kRootPort},
                      SwitchCase{"SubsystemIds", {"/S", "/I", "7856/3412"}, kOldVersion, kOldVersion, kFirst},
                      SwitchCase{"UsbDeviceBehindAHubStopsTheUpdate", {"/S"}, kOldVersion, kOldVersion, kFirst, true}),
    [](const ::testing::TestParamInfo<SwitchCase>& testCase) { return std::string(testCase.param.name); });

// A USB stick with a mounted file system on the controller to be updated
// (/U goes on anyway): before the driver is unbound, the mount is found
// through /proc/self/mountinfo and the served /sys/dev/block, flushed and named
// in the journal.
TEST_F(Rehearsal, MountedStorageIsFlushedAndNamedBeforeItsControllerGoes) {
    scenario["controllers"][0]["usb"][0]["devices"] = json::parse(
        R"([{ "port": 1, "name": "stick", "mount": { "device": "/dev/sdb1", "at": "/mnt/vlm318-stick" } }])");
    const Outcome outcome = Rehearse({"/S", "/U", "/P", "3:0:0"});
    ASSERT_EQ(outcome.exitCode, "0") << outcome.Describe();
    ExpectUpdated(outcome, 0, 3);
    const std::string line =
        "/dev/sdb1 mounted on /mnt/vlm318-stick goes away with the device 0000:03:00.0; its file system was flushed first";
    auto named = std::find_if(outcome.journal.begin(), outcome.journal.end(), [&](const json& record) {
        return record.value("MESSAGE", "").find(line) != std::string::npos;
    });
    ASSERT_NE(named, outcome.journal.end()) << outcome.Describe();
    ExpectWellFormedJournal(outcome);
    // Flushed (and named) before the driver let go of the stick.
    const std::vector<json> actions = ActionsOn(outcome.state, kFirst);
    auto unbind = NextAction(actions, "unbind", actions.begin());
    ASSERT_NE(unbind, actions.end());
    ASSERT_TRUE(unbind->contains("journal_seqnum")) << unbind->dump();
    EXPECT_LT(Sequence(*named), (*unbind)["journal_seqnum"].get<std::uint64_t>()) << "named after the unbind";
}

// The restart: asked for once the console's prompt is accepted, through
// systemctl; never with /R.
TEST_F(Rehearsal, AcceptedRestartPromptRebootsOnce) {
    std::ofstream(dir / "answers") << "y\ny\ny\ny\n";
    const Outcome outcome = Rehearse({"/M"}, {"--input", (dir / "answers").string()});
    EXPECT_EQ(outcome.exitCode, "0") << outcome.Describe();
    EXPECT_NE(outcome.out.find("Restart now?"), std::string::npos) << outcome.Describe();
    EXPECT_EQ(outcome.systemctl, std::vector<std::string>{"reboot"});
    ExpectUpdated(outcome, 0, 3);
}

TEST_F(Rehearsal, NoRestartPromptNoReboot) {
    std::ofstream(dir / "answers") << "y\ny\ny\ny\n";
    const Outcome outcome = Rehearse({"/M", "/R", "/P", "3:0:0"}, {"--input", (dir / "answers").string()});
    EXPECT_EQ(outcome.exitCode, "0") << outcome.Describe();
    EXPECT_EQ(outcome.out.find("Restart now?"), std::string::npos) << outcome.Describe();
    EXPECT_TRUE(outcome.systemctl.empty());
    ExpectUpdated(outcome, 0, 3);
}

// The power fails while the first flash is written: the process is killed,
// the flash holds no whole image. The next run takes the board's settings
// from the copy under /var/lib/VLM318FWUpdate and finishes the update.
TEST_F(Rehearsal, PowerCutThenRerunRecoversFromTheSavedCopy) {
    scenario["controllers"].erase(1);
    scenario["faults"] = json::array({{{"kind", "power_cut"}, {"after_commands", 2500}}});
    const std::vector<std::string> varLib = {"--var-lib", (dir / "var-lib").string()};
    const Outcome cut = Rehearse({"/S"}, varLib);
    EXPECT_EQ(cut.exitCode, "137") << cut.Describe();
    EXPECT_FALSE(CompleteImageVersion(Flash(0)).has_value());
    EXPECT_TRUE(cut.state.is_null()) << "a power cut writes no report";
    ASSERT_TRUE(fs::exists(dir / "var-lib" / "VLM318FWUpdate"));
    EXPECT_FALSE(fs::is_empty(dir / "var-lib" / "VLM318FWUpdate"));

    ExpectRerunRecovers(varLib);
}

// A second instance started while the first one runs: one process programs
// each controller, once; neither ends in failure.
TEST_F(Rehearsal, SecondInstanceDuringARunLeavesOneProgrammer) {
    const Outcome outcome = Rehearse({"/S"}, {"--second-after", "4"});
    EXPECT_EQ(outcome.exitCode, "0") << outcome.Describe();
    EXPECT_EQ(outcome.secondExitCode, "0") << outcome.Describe();
    ExpectUpdated(outcome, 0, 3);
    ExpectUpdated(outcome, 1, 5);
    EXPECT_EQ(ControllerState(outcome.state, 3)["restarts"], 1);
    EXPECT_EQ(ControllerState(outcome.state, 5)["restarts"], 1);
}

// Without root: the driver does not load (226), and nothing on the board changes.
TEST_F(Rehearsal, NotRootEndsWith226AndTouchesNothing) {
    const Outcome outcome = Rehearse({"/S"}, {"--as-user", "nobody"});
    EXPECT_EQ(outcome.exitCode, "226") << outcome.Describe();
    EXPECT_NE(outcome.err.find("configuration space needs root"), std::string::npos) << outcome.Describe();
    for (int host : {0, 1}) {
        const Bytes flash = Flash(host);
        ASSERT_GE(flash.size(), oldImage.size());
        EXPECT_TRUE(std::equal(oldImage.begin(), oldImage.end(), flash.begin())) << "host" << host;
    }
    ASSERT_TRUE(outcome.state.is_object()) << outcome.Describe();
    EXPECT_EQ(outcome.state["config_accesses"], 0);
    EXPECT_TRUE(outcome.state["sysfs_actions"].empty()) << outcome.state["sysfs_actions"].dump();
}

}  // namespace
}  // namespace vlm::test

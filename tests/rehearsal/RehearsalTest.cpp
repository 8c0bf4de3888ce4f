// The unchanged tool on the real Linux platform (libpci over sysfs, the sysfs
// device manager and USB tree, the journal, systemctl, /run and /var/lib),
// against an emulated board served as sysfs in a private namespace
// (scripts/rehearse.sh). Every case checks what the board ends with: flash
// bytes, status register, the state report and what the served files saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/ImageBuilder.h"
#include "support/FlashCheck.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kNewVersion = "120605_00_0B_00";
constexpr const char* kOldVersion = "120605_00_0A_00";
constexpr const char* kFirst = "0000:03:00.0";
constexpr const char* kSecond = "0000:05:00.0";
constexpr const char* kOtherDomain = "0001:03:00.0";
constexpr const char* kRootPort = "0000:00:1c.0";
constexpr std::uint8_t kAllBlocksProtected = 0x1C;

Bytes ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const fs::path& file) {
    Bytes bytes = ReadBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

void WriteBytes(const fs::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string FirstLine(const fs::path& file) {
    const std::vector<std::string> lines = Lines(ReadText(file));
    return lines.empty() ? std::string() : lines.front();
}

// What one rehearsal left: the tool's outcome and the board's.
struct Outcome {
    int runnerExit = -1;
    std::string runnerErr;
    std::string exitCode;
    std::string secondExitCode;
    std::string out;
    std::string err;
    std::vector<json> journal;
    std::vector<std::string> systemctl;
    json state;  // null when the board wrote no report
    std::string Describe() const { return "exit " + exitCode + "\nstdout:\n" + out + "\nstderr:\n" + err + runnerErr; }
};

// A board with two controllers (their flash files beside the scenario), a
// graphics card, a controller-like function of PCI domain 0001 and an SMBIOS
// table; a tool folder with the tool and the new image.
class Rehearsal : public ::testing::Test {
protected:
    Rehearsal() {
        // The tool may run as another user: the folders must be open to it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        newImage = ImageBuilder().Version(kNewVersion).Entry({1, {1, 2, 3, 4, 5, 6}}).CodeSize(8192).Build();
        Bytes body(184);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x40 + i % 50);
        oldImage = ImageBuilder().Version(kOldVersion).HeaderLength(200).Body(body).CodeSize(8192).Build();
        scenario = json::parse(R"({
          "controllers": [
            { "bus": 3, "device": 0, "function": 0, "device_id": "3182",
              "flash": { "jedec": "EF3013", "file": "host0.bin" },
              "xdata": { "F390": "3412", "F392": "7856" },
              "description": "Velmont XHCI Controller", "usb": [ { "ports": 4 }, { "ports": 4 } ] },
            { "bus": 5, "device": 0, "function": 0, "device_id": "3180",
              "flash": { "jedec": "C22013", "file": "host1.bin" },
              "description": "Velmont XHCI Controller" } ],
          "functions": [
            { "bus": 0, "device": 2, "function": 0, "vendor_id": "8086", "device_id": "1234", "class": "030000" },
            { "bus": 0, "device": 28, "function": 0, "vendor_id": "8086", "device_id": "A338", "class": "060400" } ],
          "other_domains": [
            { "domain": 1, "bus": 3, "device": 0, "function": 0, "vendor_id": "7E4D", "device_id": "3182",
              "class": "0C0330" } ],
          "smbios": { "baseboard": { "manufacturer": "Velmont Boards", "product": "VB-318 Rehearsal" } }
        })");
        MakeToolFolder(dir / "tool");
        MakeBoard(dir / "board");
    }

    void MakeToolFolder(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(std::string(VLM_BINARY_DIR) + "/VLM318FWUpdate", folder / "VLM318FWUpdate");
        WriteBytes(folder / "fw.bin", newImage);
    }
    void MakeBoard(const fs::path& folder) {
        fs::create_directories(folder);
        WriteBytes(folder / "host0.bin", oldImage);
        WriteBytes(folder / "host1.bin", oldImage);
        WriteScenario(folder);
    }
    void WriteScenario(const fs::path& folder) { std::ofstream(folder / "board.json") << scenario.dump(2); }

    // One rehearsal of the tool with these arguments; `options` go to the runner.
    Outcome Rehearse(const std::vector<std::string>& arguments, std::vector<std::string> options = {}) {
        WriteScenario(dir / "board");
        fs::remove(dir / "board" / "board.state.json");
        const fs::path results = dir / ("results-" + std::to_string(++rehearsals));
        std::vector<std::string> runner = {"--quiet", "--tool", (dir / "tool" / "VLM318FWUpdate").string(),
                                           "--results", results.string()};
        runner.insert(runner.end(), options.begin(), options.end());
        runner.push_back((dir / "board" / "board.json").string());
        runner.insert(runner.end(), arguments.begin(), arguments.end());
        ProgramResult run = RunProgram(std::string(VLM_SOURCE_DIR) + "/scripts/rehearse.sh", runner);
        Outcome outcome;
        outcome.runnerExit = run.exitCode;
        outcome.runnerErr = run.err;
        outcome.exitCode = FirstLine(results / "exit-code");
        outcome.secondExitCode = FirstLine(results / "exit-code-2");
        outcome.out = ReadText(results / "stdout");
        outcome.err = ReadText(results / "stderr");
        for (const std::string& line : Lines(ReadText(results / "journal.jsonl"))) outcome.journal.push_back(json::parse(line));
        outcome.systemctl = Lines(ReadText(results / "systemctl.log"));
        if (fs::exists(dir / "board" / "board.state.json"))
            outcome.state = json::parse(ReadText(dir / "board" / "board.state.json"));
        return outcome;
    }

    // The same board in the emulated composition (in-process bus, emulated
    // device services), from the same starting flash, in its own folder.
    struct EmulatedOutcome {
        int exitCode = -1;
        Bytes host0, host1;
        std::string versionFile;
        json state;
    };
    EmulatedOutcome RunEmulated(const std::vector<std::string>& arguments) {
        const fs::path folder = dir / "emulated";
        fs::remove_all(folder);
        MakeToolFolder(folder / "tool");
        MakeBoard(folder / "board");
        ProgramResult run = RunProgram((folder / "tool" / "VLM318FWUpdate").string(), arguments,
                                       {"VLM318_EMULATE=" + (folder / "board" / "board.json").string(),
                                        "VLM318_TIME_SCALE=0", "VLM318_UI=console"});
        return EmulatedOutcome{run.exitCode, ReadBytes(folder / "board" / "host0.bin"),
                               ReadBytes(folder / "board" / "host1.bin"), ReadText(folder / "tool" / "VLM318xVersion.txt"),
                               json::parse(ReadText(folder / "board" / "board.state.json"), nullptr, false)};
    }

    Bytes Flash(int host) { return ReadBytes(dir / "board" / ("host" + std::to_string(host) + ".bin")); }

    static const json& ControllerState(const json& state, int bus) {
        for (const json& controller : state["controllers"]) {
            if (controller["bus"] == bus) return controller;
        }
        static const json none;
        return none;
    }
    static std::vector<json> ActionsOn(const json& state, const std::string& function) {
        std::vector<json> actions;
        for (const json& action : state["sysfs_actions"]) {
            if (action.value("function", "") == function) actions.push_back(action);
        }
        return actions;
    }
    // The first of `actions`, from `from` on, that is `name` ("unbind", "probe").
    static std::vector<json>::const_iterator NextAction(const std::vector<json>& actions, const char* name,
                                                        std::vector<json>::const_iterator from) {
        return std::find_if(from, actions.end(), [name](const json& action) { return action["action"] == name; });
    }

    void ExpectUpdated(const Outcome& outcome, int host, int bus) {
        EXPECT_EQ(CompleteImageVersion(Flash(host)), kNewVersion) << "host" << host;
        const json& controller = ControllerState(outcome.state, bus);
        EXPECT_EQ(controller.value("status_register", -1), kAllBlocksProtected) << "host" << host;
        EXPECT_EQ(controller.value("running_version", ""), kNewVersion) << "host" << host;
    }

    TempDir dir;
    Bytes newImage;
    Bytes oldImage;
    json scenario;
    int rehearsals = 0;
};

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

    // Journal: one record per event, with the fields JournalEventSink writes.
    ASSERT_FALSE(outcome.journal.empty()) << outcome.Describe();
    for (const json& record : outcome.journal) {
        const std::string message = record.value("MESSAGE", "");
        EXPECT_FALSE(message.empty()) << record.dump();
        EXPECT_EQ(message.find('\r'), std::string::npos) << record.dump();
        EXPECT_TRUE(record.value("PRIORITY", "") == "3" || record.value("PRIORITY", "") == "4" ||
                    record.value("PRIORITY", "") == "6")
            << record.dump();
        EXPECT_EQ(record.value("SYSLOG_IDENTIFIER", ""), "VLMT 318X MP Tool") << record.dump();
        EXPECT_FALSE(record.value("MESSAGE_ID", "").empty()) << record.dump();
        EXPECT_FALSE(record.value("CODE_FUNC", "").empty()) << record.dump();
        EXPECT_FALSE(record.value("CODE_LINE", "").empty()) << record.dump();
    }
    EXPECT_TRUE(outcome.systemctl.empty()) << outcome.systemctl.front();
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
    // Flushed (and named) before the driver let go of the stick.
    const std::vector<json> actions = ActionsOn(outcome.state, kFirst);
    auto unbind = NextAction(actions, "unbind", actions.begin());
    ASSERT_NE(unbind, actions.end());
    EXPECT_LT(std::stoull((*named)["__MONOTONIC_TIMESTAMP"].get<std::string>()),
              (*unbind)["monotonic_us"].get<std::uint64_t>());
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

    scenario.erase("faults");
    const Outcome rerun = Rehearse({"/S"}, varLib);
    ASSERT_EQ(rerun.exitCode, "0") << rerun.Describe();
    ExpectUpdated(rerun, 0, 3);
    // The board's own settings (its 200-byte header) were carried over.
    const Bytes flash = Flash(0);
    ASSERT_GT(flash.size(), 200u);
    EXPECT_TRUE(std::equal(oldImage.begin() + 8, oldImage.begin() + 200, flash.begin() + 8));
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

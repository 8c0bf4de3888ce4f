// The served board as the kernel serves it: its files read directly (no
// FUSE), and rehearsals of the unchanged tool where the kernel's rules, a
// board server that dies or answers slowly decide the outcome.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RehearsalFixture.h"
#include "ServedTree.h"
#include "SysfsBoard.h"
#include "support/FlashCheck.h"

namespace vlm::test {
namespace {

using sysfsboard::Caller;
using sysfsboard::Node;
using sysfsboard::ServedTree;
using sysfsboard::SysfsBoard;

constexpr Caller kSysAdmin{0, 0, true};
constexpr Caller kRootWithoutSysAdmin{0, 0, false};
constexpr const char* kControllerFolder = "devices/pci0000:00/0000:03:00.0";
constexpr const char* kGraphicsFolder = "devices/pci0000:00/0000:00:02.0";  // a conventional function
constexpr const char* kRootPortFolder = "devices/pci0000:00/0000:00:1c.0";
constexpr const char* kOtherDomainFolder = "devices/pci0001:00/0001:03:00.0";

// The fixture's board served in this process: its files, as the FUSE layer
// hands them each operation.
class ServedFiles : public Rehearsal {
protected:
    SysfsBoard& Board() {
        if (!board_) {
            WriteScenario(dir / "board");
            board_ = std::make_unique<SysfsBoard>(dir / "board" / "board.json");
        }
        return *board_;
    }
    const Node& At(const std::string& path) {
        const Node* node = Board().Find(path);
        if (!node) throw std::runtime_error("no served file " + path);
        return *node;
    }
    // A whole read of `size` bytes at `offset` by a reader that opened the file as `opener`.
    int ReadConfig(const std::string& folder, off_t offset, std::size_t size, const Caller& opener) {
        const Node& config = At(folder + "/config");
        EXPECT_TRUE(Board().OpenConfig(config));
        std::vector<char> buffer(size);
        const int count = Board().ReadConfig(config, buffer.data(), size, offset, opener);
        Board().ReleaseConfig(config);
        return count;
    }
    int Store(const std::string& path, const std::string& text, const Caller& caller = kSysAdmin) {
        return Board().Store(At(path), text, caller);
    }
    json SavedState() {
        Board().SaveState();
        return json::parse(ReadText(dir / "board" / "board.state.json"));
    }

private:
    std::unique_ptr<SysfsBoard> board_;
};

// How much of `config` a reader sees: the size the file states, and no more;
// the standard header only to an opener without CAP_SYS_ADMIN, root or not.
struct ConfigCase {
    const char* name;
    const char* folder;
    std::size_t fileSize;
    bool sysAdmin;
    off_t offset;
    std::size_t size;
    int bytes;  // what the read gives
};

void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class ServedConfig : public ServedFiles, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ServedConfig, ShowsWhatTheKernelShows) {
    const ConfigCase& c = GetParam();
    EXPECT_EQ(At(std::string(c.folder) + "/config").size, c.fileSize);
    EXPECT_EQ(ReadConfig(c.folder, c.offset, c.size, c.sysAdmin ? kSysAdmin : kRootWithoutSysAdmin), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServedConfig,
    ::testing::Values(ConfigCase{"ControllerMailbox", kControllerFolder, 4096, true, 0xC0, 8, 8},
                      ConfigCase{"ControllerLastBytes", kControllerFolder, 4096, true, 4094, 4, 2},
                      ConfigCase{"ControllerPastTheEnd", kControllerFolder, 4096, true, 4096, 4, 0},
                      ConfigCase{"RootWithoutSysAdminSeesTheHeader", kControllerFolder, 4096, false, 0x3E, 4, 2},
                      ConfigCase{"RootWithoutSysAdminNoMailbox", kControllerFolder, 4096, false, 0xC0, 4, 0},
                      ConfigCase{"ConventionalLastBytes", kGraphicsFolder, 256, true, 0xFE, 4, 2},
                      ConfigCase{"ConventionalNoExtendedSpace", kGraphicsFolder, 256, true, 0x100, 4, 0},
                      ConfigCase{"RootPortIsPciExpress", kRootPortFolder, 4096, true, 0x100, 4, 4},
                      ConfigCase{"OtherDomainXhciIsPciExpress", kOtherDomainFolder, 4096, true, 0x100, 4, 4}),
    [](const ::testing::TestParamInfo<ConfigCase>& testCase) { return std::string(testCase.param.name); });

// The scenario's "pcie" decides over the class; a write past a conventional
// function's 256 bytes reaches nothing.
TEST_F(ServedFiles, PcieKeyDecidesTheConfigSize) {
    scenario["functions"][0]["pcie"] = true;
    scenario["other_domains"][0]["pcie"] = false;
    EXPECT_EQ(At(std::string(kGraphicsFolder) + "/config").size, 4096u);
    const Node& conventional = At(std::string(kOtherDomainFolder) + "/config");
    EXPECT_EQ(conventional.size, 256u);
    const char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(Board().WriteConfig(conventional, bytes, 4, 0x100, kSysAdmin), 0);
    EXPECT_EQ(Board().WriteConfig(conventional, bytes, 4, 0xFE, kSysAdmin), 2);
}

// `enable`: 0644; it reads the enable count, which the driver's probe and
// remove move; a write needs CAP_SYS_ADMIN and no driver; 0 on a disabled
// function is an I/O error.
TEST_F(ServedFiles, EnableIsTheKernels) {
    const std::string graphics = std::string(kGraphicsFolder) + "/enable";
    const std::string controller = std::string(kControllerFolder) + "/enable";
    EXPECT_EQ(At(graphics).mode, 0644u);
    struct Step {
        std::string path;
        const char* text;
        Caller caller;
        int result;
        const char* shows;
    };
    const Step steps[] = {
        {graphics, "0", kSysAdmin, -EIO, "0\n"},
        {graphics, "1", kRootWithoutSysAdmin, -EPERM, "0\n"},
        {graphics, "1\n", kSysAdmin, 0, "1\n"},
        {graphics, "1", kSysAdmin, 0, "2\n"},
        {graphics, "0", kSysAdmin, 0, "1\n"},
        {graphics, "on", kSysAdmin, -EINVAL, "1\n"},
        {controller, "0", kSysAdmin, -EBUSY, "1\n"},
        {"bus/pci/drivers/xhci_hcd/unbind", "0000:03:00.0", kSysAdmin, 0, nullptr},
        {controller, "", kSysAdmin, 0, "0\n"},  // read only
        {"bus/pci/drivers_probe", "0000:03:00.0", kSysAdmin, 0, nullptr},
        {controller, "", kSysAdmin, 0, "1\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path + " <- " + step.text);
        if (*step.text != '\0') {
            EXPECT_EQ(Store(step.path, step.text, step.caller), step.result);
        }
        if (step.shows) {
            EXPECT_EQ(At(step.path).text(), step.shows);
        }
    }
}

// drivers_probe of an address without a function: ENODEV; rescan takes any
// number and rescans for a non-zero one only.
TEST_F(ServedFiles, BusFilesAnswerAsTheKernels) {
    struct Write {
        const char* path;
        const char* text;
        int result;
    };
    const Write writes[] = {
        {"bus/pci/drivers_probe", "0000:09:00.0", -ENODEV},
        {"bus/pci/drivers_probe", "0000:03:00.0\n", 0},
        {"bus/pci/drivers/xhci_hcd/bind", "0000:09:00.0", -ENODEV},
        {"bus/pci/rescan", "0", 0},
        {"bus/pci/rescan", "0x1\n", 0},
        {"bus/pci/rescan", "one", -EINVAL},
        {"bus/pci/rescan", "", -EINVAL},
    };
    for (const Write& write : writes) EXPECT_EQ(Store(write.path, write.text), write.result) << write.path << " <- " << write.text;
    const json state = SavedState();
    EXPECT_EQ(state["device_rescans"], 1);
    EXPECT_EQ(state["served_functions"][kFirst]["driver_bound"], true);
}

// What the kernel may keep between requests: the fixed tree and the names it
// never has for the whole mount (the bus scan's thousands of absent
// addresses cost one request each, once); what bind and unbind change, and
// all below it, is asked anew at every walk and never kept as absent.
TEST_F(ServedFiles, KernelKeepsOnlyWhatNeverChanges) {
    const ServedTree tree(Board());
    // `path` looked up one name at a time, as the kernel walks it.
    auto walk = [&](const std::string& path) {
        ServedTree::Answer answer{Board().Find("/"), true};
        std::istringstream names(path);
        for (std::string name; answer.node && std::getline(names, name, '/');) answer = tree.Lookup(*answer.node, name);
        return answer;
    };
    struct Case {
        std::string path;
        bool there;
        bool lasting;
    };
    const std::string controller = kControllerFolder;
    const std::string driverLink = controller + "/driver";
    const std::string boundLink = std::string("bus/pci/drivers/xhci_hcd/") + kFirst;
    const std::string rootHub = controller + "/usb1";
    const std::vector<Case> bound = {
        {controller + "/config", true, true},
        {std::string("bus/pci/devices/") + kFirst, true, true},
        {"bus/pci/devices/0000:3b:1f.7", false, true},
        {controller + "/vendor/more", false, false},
        {driverLink, true, false},
        {boundLink, true, false},
        {rootHub, true, false},
        {rootHub + "/maxchild", true, false},
    };
    const std::vector<Case> unbound = {
        {controller + "/config", true, true},
        {driverLink, false, false},
        {boundLink, false, false},
        {rootHub, false, false},
        {rootHub + "/maxchild", false, false},
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const ServedTree::Answer answer = walk(c.path);
            EXPECT_EQ(answer.node != nullptr, c.there) << c.path;
            EXPECT_EQ(answer.lasting, c.lasting) << c.path;
        }
    };
    check(bound);
    const Node& driver = *walk(driverLink).node;
    const Node& config = *walk(controller + "/config").node;
    ASSERT_EQ(Store("bus/pci/drivers/xhci_hcd/unbind", kFirst), 0);
    check(unbound);
    // An inode the kernel holds is asked about again (getattr, open, readlink).
    EXPECT_EQ(tree.Look(driver).node, nullptr);
    EXPECT_FALSE(tree.Look(driver).lasting);
    EXPECT_EQ(tree.Look(config).node, &config);
}

// The board left the tool alone: flash as it was, no access, no action.
void ExpectBoardUntouched(const Outcome& outcome, const Bytes& oldImage, const Bytes& host0,
                          const Bytes& host1) {
    for (const Bytes* flash : {&host0, &host1}) {
        ASSERT_GE(flash->size(), oldImage.size());
        EXPECT_TRUE(std::equal(oldImage.begin(), oldImage.end(), flash->begin()));
    }
    ASSERT_TRUE(outcome.state.is_object()) << outcome.Describe();
    EXPECT_EQ(outcome.state["config_accesses"], 0);
    EXPECT_TRUE(outcome.state["sysfs_actions"].empty()) << outcome.state["sysfs_actions"].dump();
}

// Root without CAP_SYS_ADMIN sees 64 bytes of each function: the driver does
// not load (226) and the line says what is missing.
TEST_F(Rehearsal, RootWithoutSysAdminEndsWith226AndNamesTheCapability) {
    const Outcome outcome = Rehearse({"/S"}, {"--drop-cap", "CAP_SYS_ADMIN"});
    EXPECT_EQ(outcome.exitCode, "226") << outcome.Describe();
    EXPECT_NE(outcome.err.find("configuration space needs CAP_SYS_ADMIN, which this root process lacks"),
              std::string::npos)
        << outcome.Describe();
    ExpectBoardUntouched(outcome, oldImage, Flash(0), Flash(1));
}

// The scenario's power cut with a controller and a command: the cut falls on
// that controller's 101st 8-byte write, as in the emulated composition.
TEST_F(Rehearsal, PowerCutKeepsItsControllerAndCommand) {
    scenario["faults"] = json::array(
        {{{"kind", "power_cut"}, {"controller", "03:00.0"}, {"command", "1E"}, {"after_commands", 100}}});
    const EmulatedOutcome emulated = RunEmulated({"/S"});
    const Outcome cut = Rehearse({"/S"});
    EXPECT_EQ(cut.exitCode, "137") << cut.Describe();
    EXPECT_EQ(Flash(0), emulated.host0);
    EXPECT_FALSE(CompleteImageVersion(Flash(0)).has_value());
}

// After each probe the controller is bound again, enabled, with its root hubs.
void ExpectBoundWithRootHubs(const Outcome& outcome, const char* function,
                             const std::vector<std::string>& rootHubs) {
    const json& served = outcome.state["served_functions"][function];
    EXPECT_EQ(served["driver_bound"], true) << function;
    EXPECT_EQ(served["enable"], 1) << function;
    EXPECT_EQ(served["root_hubs"], json(rootHubs)) << function;
    EXPECT_GE(served["probes"], 1) << function;
}

// The board server dies (SIGKILL) just before a command of one phase: the run
// fails, the flash holds no whole image, and the next run takes the board's
// settings from the copy under /var/lib and finishes. The emulated erase takes
// effect at its command, so a server gone at the first write's begin leaves
// the board as a kill during the erase's wait does: erased, nothing written.
struct ServerExitCase {
    const char* name;
    const char* command;
    int after;
};

void PrintTo(const ServerExitCase& c, std::ostream* out) { *out << c.name; }

class ServerKilled : public Rehearsal, public ::testing::WithParamInterface<ServerExitCase> {};

TEST_P(ServerKilled, RerunRecoversFromTheSavedCopy) {
    const ServerExitCase& c = GetParam();
    scenario["controllers"].erase(1);
    scenario["faults"] = json::array(
        {{{"kind", "server_exit"}, {"controller", "03:00.0"}, {"command", c.command}, {"after_commands", c.after}}});
    const std::vector<std::string> varLib = {"--var-lib", (dir / "var-lib").string()};
    const Outcome killed = Rehearse({"/S"}, varLib);
    // The tool itself lives on, finds the board gone and says which controller failed.
    EXPECT_NE(killed.exitCode, "0") << killed.Describe();
    EXPECT_NE(killed.exitCode, "137") << killed.Describe();
    EXPECT_NE(killed.exitCode, "") << killed.Describe();
    EXPECT_NE(killed.err.find("0000:03:00.0"), std::string::npos) << killed.Describe();
    EXPECT_TRUE(killed.state.is_null()) << "a killed server writes no report";
    EXPECT_FALSE(CompleteImageVersion(Flash(0)).has_value());
    ASSERT_FALSE(fs::is_empty(dir / "var-lib" / "VLM318FWUpdate"));

    const Outcome rerun = ExpectRerunRecovers(varLib);
    ExpectBoundWithRootHubs(rerun, kFirst, {"usb1", "usb2"});
}

INSTANTIATE_TEST_SUITE_P(Phases, ServerKilled,
                         ::testing::Values(ServerExitCase{"MidErase", "11", 0}, ServerExitCase{"MidWrite", "1E", 500}),
                         [](const ::testing::TestParamInfo<ServerExitCase>& testCase) { return std::string(testCase.param.name); });

// Every file operation of the board slowed: the update still ends as in the
// emulated composition, and after its probe the controller is bound again
// with its root hubs.
TEST_F(Rehearsal, EverySlowedAccessStillUpdatesAndRebinds) {
    scenario["controllers"].erase(1);
    scenario["faults"] = json::array({{{"kind", "slow_access"}, {"microseconds", 100}}});
    const EmulatedOutcome emulated = RunEmulated({"/S"});
    const Outcome outcome = Rehearse({"/S"});
    ASSERT_EQ(outcome.exitCode, "0") << outcome.Describe();
    EXPECT_EQ(Flash(0), emulated.host0);
    ExpectUpdated(outcome, 0, 3);
    ExpectBoundWithRootHubs(outcome, kFirst, {"usb1", "usb2"});
}

}  // namespace
}  // namespace vlm::test

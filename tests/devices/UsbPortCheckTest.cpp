/*
 * Runs the USB port check against the emulated services and against a sysfs tree, and expects the
 * same answers from both. A controller is described as scenario JSON, ParseUsbTree turns that into
 * root hubs, and a Board publishes them and returns the interface path, which goes into a host
 * record before CheckUsbDevicesOnHosts walks it. The finding is read from UsbDevicePresent, which
 * the check sets but does not clear, so a case expecting 0 needs a fresh CUtility. The
 * SysfsUsbPorts tests build their folders by hand and concern the sysfs back end alone.
 */
#include "devices/UsbPortCheck.h"

#include <gtest/gtest.h>

#include <memory>

#include "SysfsFixture.h"
#include "platform/emulated/EmulatedDeviceServices.h"
#include "platform/linux/SysfsUsbTopology.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

using nlohmann::json;

// One controller's USB tree, given as the scenario file gives it.
std::vector<EmulatedUsbRootHub> ParseUsbTree(const json& usb) {
    // The parser takes a whole scenario document, so the USB part is wrapped in a single
    // controller. Its bus and description do not reach the caller, who gets the root hubs only.
    json document = {{"controllers", json::array({{{"bus", 3}, {"description", "Velmont XHCI Controller"},
                                                   {"usb", usb}}})}};
    DeviceServicesScenario scenario;
    std::string error;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse carries on,
    // and the next line has to cope with an empty function list.
    EXPECT_TRUE(ParseDeviceServicesScenario(document, scenario, error)) << error;
    return scenario.functions.empty() ? std::vector<EmulatedUsbRootHub>{} : scenario.functions[0].rootHubs;
}

// A USB tree served by one back end, with the host controller's interface path.
class Board {
public:
    virtual ~Board() = default;
    // Fetch this after the last AddController: EmulatedBoard replaces its services there, which
    // leaves an earlier reference dangling.
    virtual UsbTopology& topology() = 0;
    virtual std::string AddController(const std::vector<EmulatedUsbRootHub>& rootHubs) = 0;
};

class EmulatedBoard final : public Board {
public:
    UsbTopology& topology() override { return *services_; }
    std::string AddController(const std::vector<EmulatedUsbRootHub>& rootHubs) override {
        EmulatedPciFunction function;
        // Controllers get buses 3, 4, 5 and so on, so each has an address and an interface path of
        // its own.
        function.address = PciAddress{static_cast<std::uint8_t>(3 + scenario_.functions.size()), 0, 0};
        function.isController = true;
        function.description = "Velmont XHCI Controller";
        function.rootHubs = rootHubs;
        scenario_.functions.push_back(function);
        // The services are rebuilt from the whole scenario, so controllers added earlier are still
        // there. Their paths stay good because they are derived from the address alone.
        services_ = std::make_unique<EmulatedDeviceServices>(scenario_, 1);
        return EmulatedDeviceServices::InterfacePathOf(function.address);
    }

private:
    DeviceServicesScenario scenario_;
    // Starts with an empty scenario so that topology() has something to refer to before a
    // controller is added.
    std::unique_ptr<EmulatedDeviceServices> services_ =
        std::make_unique<EmulatedDeviceServices>(DeviceServicesScenario{}, 1);
};

class SysfsBoard final : public Board {
public:
    UsbTopology& topology() override { return topology_; }
    std::string AddController(const std::vector<EmulatedUsbRootHub>& rootHubs) override {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:00.0", 3 + controllers_);
        auto function = sysfs_.AddPciFunction(name, 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
        // Each controller is given two bus numbers, enough for a USB 2 and a USB 3 root hub: the
        // first starts at usb1, the second at usb3.
        sysfs_.AddUsbTree(function, rootHubs, 1 + 2 * controllers_);
        ++controllers_;
        // The path is resolved through any links in the temporary folder, the same form in which
        // SysfsDeviceManager reports an interface path.
        return std::filesystem::canonical(function).string();
    }

private:
    // The folder must be declared first: the two members below are initialised from its path, and
    // it is destroyed after them.
    test::TempDir dir_;
    test::SysfsFixture sysfs_{dir_.path()};
    SysfsUsbTopology topology_{dir_.path()};
    unsigned controllers_ = 0;
};

enum class Backend { Emulated, Sysfs };

class UsbPortCheck : public ::testing::TestWithParam<Backend> {
protected:
    // googletest builds a new fixture for each test, so the board starts without controllers and
    // the utility without hosts.
    std::unique_ptr<Board> board = GetParam() == Backend::Emulated ? std::unique_ptr<Board>(new EmulatedBoard)
                                                                    : std::unique_ptr<Board>(new SysfsBoard);
    CUtility utility;

    void AddHost(const std::string& interfacePath) { utility.Hosts[utility.ucHostCount++].strInterfacePath = interfacePath; }
};

TEST_P(UsbPortCheck, FlagsConnectedConfiguredDevicesThatAreNotHubs) {
    struct Case {
        const char* name;
        json usb;
        bool devicePresent;
    };
    const json keyboard = {{"port", 1}, {"name", "keyboard"}};
    // A device counts if it is connected, configured and not a hub. The keyboard behind an
    // unconfigured hub must go unseen, since that hub is not entered, while the device two hubs
    // down is reached through ports 2, 3 and 2. The disk sits on the second root hub, so a walk
    // that ended after the first would miss it.
    const Case cases[] = {
        {"nothing attached", json::array({{{"ports", 4}}}), false},
        {"keyboard on a root port", json::array({{{"ports", 4}, {"devices", {keyboard}}}}), true},
        {"device on the last port", json::array({{{"ports", 4}, {"devices", {{{"port", 4}}}}}}), true},
        {"device two hubs down",
         json::array({{{"ports", 4},
                       {"devices",
                        {{{"port", 2},
                          {"hub", true},
                          {"ports", 4},
                          {"devices", {{{"port", 3}, {"hub", true}, {"ports", 2}, {"devices", {{{"port", 2}}}}}}}}}}}}),
         true},
        {"empty external hub", json::array({{{"ports", 4}, {"devices", {{{"port", 1}, {"hub", true}, {"ports", 4}}}}}}),
         false},
        {"unconfigured device", json::array({{{"ports", 4}, {"devices", {{{"port", 1}, {"configured", false}}}}}}),
         false},
        {"unconfigured hub is not walked",
         json::array({{{"ports", 4},
                       {"devices",
                        {{{"port", 1}, {"hub", true}, {"configured", false}, {"devices", {keyboard}}}}}}}),
         false},
        {"device that is not connected",
         json::array({{{"ports", 4}, {"devices", {{{"port", 1}, {"status", "overcurrent"}}}}}}), false},
        {"root hub with 0 ports", json::array({{{"ports", 0}}}), false},
        {"device on the USB 3 root hub only",
         json::array({{{"ports", 4}}, {{"ports", 4}, {"devices", {{{"port", 3}, {"name", "disk"}}}}}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // AddController adds to what a board already holds, so each case takes a new one, and the
        // controller is on bus 3 every time.
        board = GetParam() == Backend::Emulated ? std::unique_ptr<Board>(new EmulatedBoard)
                                                : std::unique_ptr<Board>(new SysfsBoard);
        CUtility fresh;
        fresh.ucHostCount = 1;
        fresh.Hosts[0].strInterfacePath = board->AddController(ParseUsbTree(c.usb));
        CheckUsbDevicesOnHosts(fresh, board->topology());
        EXPECT_EQ(fresh.UsbDevicePresent.load(), c.devicePresent ? 1 : 0);
    }
}

// Counts the questions asked, to show what was walked.
class CountingTopology final : public UsbTopology {
public:
    // Forwards each call unchanged and keeps only a reference, so the inner topology must outlive
    // it. Port counts and attached hubs are passed on uncounted.
    explicit CountingTopology(UsbTopology& inner) : inner_(inner) {}
    int rootHubQueries = 0;
    int portQueries = 0;
    std::optional<std::vector<std::string>> RootHubs(const std::string& path) override {
        ++rootHubQueries;
        return inner_.RootHubs(path);
    }
    std::optional<std::uint8_t> HubPortCount(const std::string& hub) override { return inner_.HubPortCount(hub); }
    std::optional<UsbPortConnection> PortConnection(const std::string& hub, std::uint8_t port) override {
        ++portQueries;
        return inner_.PortConnection(hub, port);
    }
    std::optional<std::string> AttachedHub(const std::string& hub, std::uint8_t port) override {
        return inner_.AttachedHub(hub, port);
    }

private:
    UsbTopology& inner_;
};

TEST_P(UsbPortCheck, HostWithoutInterfacePathIsNeverExamined) {
    // A device is attached here, so a flag of 0 shows that the host was skipped and not that its
    // ports were empty.
    board->AddController(ParseUsbTree(json::array({{{"ports", 2}, {"devices", {{{"port", 1}}}}}})));
    AddHost("");
    CountingTopology counting(board->topology());
    CheckUsbDevicesOnHosts(utility, counting);
    EXPECT_EQ(counting.rootHubQueries, 0);
    EXPECT_EQ(utility.UsbDevicePresent.load(), 0);
}

TEST_P(UsbPortCheck, WalksEveryPortOfEveryHostAndNeverClearsTheFlag) {
    AddHost(board->AddController(ParseUsbTree(json::array({{{"ports", 2}, {"devices", {{{"port", 1}}}}}}))));
    AddHost(board->AddController(ParseUsbTree(json::array({{{"ports", 3}}, {{"ports", 2}}}))));
    CountingTopology counting(board->topology());
    CheckUsbDevicesOnHosts(utility, counting);
    EXPECT_EQ(utility.UsbDevicePresent.load(), 1);
    // The first controller has one root hub with 2 ports, the second has two with 3 and 2, which
    // makes 7 questions. The device on the very first port does not cut the walk short.
    EXPECT_EQ(counting.portQueries, 2 + 3 + 2);

    // An earlier finding stays until the caller clears it.
    CUtility empty;
    empty.UsbDevicePresent = 1;
    empty.ucHostCount = 1;
    // The second controller has nothing attached, so the 1 below can only be the value set
    // beforehand.
    empty.Hosts[0].strInterfacePath = utility.Hosts[1].strInterfacePath;
    CheckUsbDevicesOnHosts(empty, board->topology());
    EXPECT_EQ(empty.UsbDevicePresent.load(), 1);
}

// The host that cannot be opened comes first, so the flag can only be set if the walk goes on to
// the second host.
TEST_P(UsbPortCheck, ControllerThatCannotBeOpenedHoldsNoDevice) {
    AddHost("/nonexistent/controller");
    AddHost(board->AddController(ParseUsbTree(json::array({{{"ports", 1}, {"devices", {{{"port", 1}}}}}}))));
    CheckUsbDevicesOnHosts(utility, board->topology());
    EXPECT_EQ(utility.UsbDevicePresent.load(), 1);
}

// The generator gives each run a readable suffix, Emulated or Sysfs. googletest allows only
// letters, digits and underscores in it.
INSTANTIATE_TEST_SUITE_P(Backends, UsbPortCheck, ::testing::Values(Backend::Emulated, Backend::Sysfs),
                         [](const ::testing::TestParamInfo<Backend>& param) { return param.param == Backend::Emulated ? "Emulated" : "Sysfs"; });

TEST(SysfsUsbPorts, UnreadablePortIsPassedOverAndTheWalkGoesOn) {
    test::TempDir dir;
    test::SysfsFixture sysfs(dir.path());
    auto function = sysfs.AddPciFunction("0000:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
    auto root = sysfs.AddRootHub(function, 1, 2);
    auto broken = sysfs.AddUsbDevice(root, 1, 0x00, "1");
    // A missing file differs from an empty one: empty means not configured, missing means the port
    // cannot be read and gives no answer at all.
    std::filesystem::remove(broken / "bConfigurationValue");
    SysfsUsbTopology topology(dir.path());
    EXPECT_FALSE(topology.PortConnection(root.string(), 1).has_value());

    CUtility utility;
    utility.ucHostCount = 1;
    utility.Hosts[0].strInterfacePath = function.string();
    CheckUsbDevicesOnHosts(utility, topology);
    EXPECT_EQ(utility.UsbDevicePresent.load(), 0);
    // The healthy device sits on port 2, behind the unreadable port 1. The same topology object
    // finds it although the folder was added later, so the tree is read anew on each walk.
    sysfs.AddUsbDevice(root, 2, 0x03, "1");
    CheckUsbDevicesOnHosts(utility, topology);
    EXPECT_EQ(utility.UsbDevicePresent.load(), 1);
}

TEST(SysfsUsbPorts, OnlyFoldersBelowSysfsAreOpened) {
    test::TempDir dir;
    test::SysfsFixture sysfs(dir.path());
    // The folders have the shape of a root hub with one port and lie below the root, but outside
    // sys. The refusals below therefore come from the place and not from missing files.
    std::filesystem::create_directories(dir.path() / "elsewhere/usb1/1-1");
    sysfs.WriteFile(dir.path() / "elsewhere/usb1/maxchild", "1\n");
    SysfsUsbTopology topology(dir.path());
    EXPECT_FALSE(topology.RootHubs((dir.path() / "elsewhere").string()).has_value());
    EXPECT_FALSE(topology.HubPortCount((dir.path() / "elsewhere/usb1").string()).has_value());
}

}  // namespace
}  // namespace vlm

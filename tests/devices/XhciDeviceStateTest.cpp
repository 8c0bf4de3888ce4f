/*
 * Tests how PCI functions are chosen, disabled, enabled, rebound and rescanned, first with a fake
 * device manager that records requests, then with the sysfs one writing into a fixture tree.
 * SetXhciDeviceState goes through the listed nodes, changes those at the given address or, for 0,
 * 0, 0, those of a maker vendor, and then pauses for 1000 ms on a manual clock. The fixture does
 * not react to writes, so a driver link outlives an unbind until a test removes it in the kernel's
 * place. Rebinding needs an earlier disable of the same function, since that is when the driver is
 * known.
 */
#include "devices/XhciDeviceState.h"

#include <gtest/gtest.h>

#include "Fakes.h"
#include "SysfsFixture.h"
#include "platform/PciNaming.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

using test::FakeDeviceManager;

TEST(VendorIdentifier, FourCharactersAfterTheFirstVenTrimmed) {
    struct Case {
        const char* hardwareId;
        const char* vendor;
    };
    // Four characters are cut first and trimmed afterwards, so a blank after VEN_ uses up one of
    // them: " 7E4D" is cut to " 7E4" and trimmed to 7E4. A text that ends early gives what is
    // there, and the second VEN_ in a text is not looked at.
    const Case cases[] = {
        {"PCI\\VEN_7E4D&DEV_3180&SUBSYS_56781234&REV_01", "7E4D"},
        {"PCI\\VEN_7e4d&DEV_3180", "7e4d"},
        {"PCI\\VEN_5C9A ", "5C9A"},
        {"PCI\\VEN_ 7E4D&DEV_3180", "7E4"},
        {"PCI\\VEN_AB", "AB"},
        {"PCI\\VEN_1234\\VEN_7E4D", "1234"},
        {"PCI\\DEV_3180", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(VendorIdentifierOf(c.hardwareId), c.vendor) << c.hardwareId;
    // The identifier keeps the case it was written in, so the comparison with the maker's
    // identifiers has to ignore it. A shortened 7E4 is no match.
    EXPECT_TRUE(IsMakerVendorIdentifier("7e4d"));
    EXPECT_TRUE(IsMakerVendorIdentifier("5c9A"));
    EXPECT_FALSE(IsMakerVendorIdentifier("7E4"));
    EXPECT_FALSE(IsMakerVendorIdentifier("8086"));
}

// Takes device and function apart and packs them into the single address value a node carries, so
// the tables below stay readable.
PciDeviceNode Node(std::string name, std::string hardwareId, std::uint8_t bus, std::uint8_t device,
                   std::uint8_t function) {
    return PciDeviceNode{std::move(name), std::move(hardwareId), bus, PciAddressValue(device, function)};
}

class DeviceState : public ::testing::Test {
protected:
    FakeDeviceManager devices;
    ManualClock clock;
    // Built from the two members above, so it has to be declared after them.
    XhciDeviceStateService service{devices, clock};

    void SetUp() override {
        // Three nodes belong to a maker vendor, one of them in lower case. 03:00.1 shares bus and
        // device with a maker controller, so a match that ignored the function would change it
        // too. The last node has neither bus nor address and must not be taken for one at 0, 0, 0.
        devices.nodes = std::vector<PciDeviceNode>{
            Node("03:00.0", "PCI\\VEN_7E4D&DEV_3180&SUBSYS_00000000&REV_01", 3, 0, 0),
            Node("03:00.1", "PCI\\VEN_8086&DEV_1E31", 3, 0, 1),
            Node("03:02.0", "PCI\\VEN_10EC&DEV_8168", 3, 2, 0),
            Node("05:00.0", "PCI\\VEN_7e4d&DEV_3181", 5, 0, 0),
            Node("06:00.0", "PCI\\VEN_5C9A&DEV_0001", 6, 0, 0),
            Node("0c:00.0", "PCI\\VEN_1B21&DEV_1242", 12, 0, 0),
            PciDeviceNode{"unreadable", "", std::nullopt, std::nullopt},
        };
    }

    // Returns the names in the order the changes were requested, and fails the test if one was
    // changed the other way.
    std::vector<std::string> Changed(DeviceStateChange expected) const {
        std::vector<std::string> names;
        for (const auto& [name, change] : devices.changes) {
            EXPECT_EQ(change, expected) << name;
            names.push_back(name);
        }
        return names;
    }
};

TEST_F(DeviceState, ChangesEveryMatchingNodeThenPausesOneSecond) {
    struct Case {
        const char* name;
        DeviceStateAction action;
        std::uint8_t bus, device, function;
        std::vector<std::string> changed;
    };
    // The address 0, 0, 0 selects by vendor, the other addresses by place alone, which is why the
    // 10EC network function can be disabled. Swapping device and function would turn 3, 0, 2 into
    // 3, 2, 0 and hit that same node. Bus 12 is the 0c in the node's name.
    const Case cases[] = {
        {"all maker devices, vendor without regard to case", DeviceStateAction::Enable, 0, 0, 0,
         {"03:00.0", "05:00.0", "06:00.0"}},
        {"address without vendor test", DeviceStateAction::Disable, 3, 2, 0, {"03:02.0"}},
        {"device and function are not swapped", DeviceStateAction::Disable, 3, 0, 2, {}},
        {"bus 12", DeviceStateAction::Disable, 12, 0, 0, {"0c:00.0"}},
        {"maker controller by address", DeviceStateAction::Enable, 3, 0, 0, {"03:00.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Devices and clock are shared by the cases, so what the last one recorded has to be
        // cleared.
        devices.changes.clear();
        clock.ClearPauses();
        service.SetXhciDeviceState(c.action, c.bus, c.device, c.function);
        EXPECT_EQ(Changed(c.action == DeviceStateAction::Disable ? DeviceStateChange::Disable
                                                                  : DeviceStateChange::Enable),
                  c.changed);
        // One pause for the whole call: three changed nodes take no longer than one, and no match
        // at all takes just as long.
        EXPECT_EQ(clock.Pauses(), std::vector<std::uint32_t>{1000});
    }
}

TEST_F(DeviceState, NoMakerDeviceOrNoListStillTakesOneSecond) {
    devices.nodes = std::vector<PciDeviceNode>{Node("00:02.0", "PCI\\VEN_8086&DEV_0166", 0, 2, 0)};
    service.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    // No value means that the list could not be had, which is different from a list without a
    // match, yet the pause is the same. The clock is not cleared in between, so both pauses are in
    // the final list.
    devices.nodes = std::nullopt;
    service.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    EXPECT_TRUE(devices.changes.empty());
    EXPECT_EQ(clock.Pauses(), (std::vector<std::uint32_t>{1000, 1000}));
}

TEST(RescanDevices, ReportsWhetherTheRequestWasMade) {
    FakeDeviceManager devices;
    EXPECT_TRUE(RescanDevices(devices));
    devices.reenumerateAnswer = false;
    EXPECT_FALSE(RescanDevices(devices));
    // The refused request counts as well: it was made, and only its answer was false.
    EXPECT_EQ(devices.reenumerations, 2);
}

// The same rules through sysfs: every write lands in the fixture tree.
class SysfsDeviceState : public ::testing::Test {
protected:
    // The folder comes first because the tree and the device manager are initialised from its
    // path, and the service from the manager and the clock.
    test::TempDir dir;
    test::SysfsFixture sysfs{dir.path()};
    ManualClock clock;
    // The name lookup answers with an empty text, since these tests look at addresses and files
    // and not at descriptions.
    SysfsDeviceManager devices{dir.path(), [](std::uint16_t, std::uint16_t) { return std::string(); }};
    XhciDeviceStateService service{devices, clock};

    void SetUp() override {
        sysfs.AddPciFunction("0000:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
        sysfs.AddPciFunction("0000:03:02.0", 0x020000, 0x10EC, 0x8168, "r8169");
        sysfs.AddPciFunction("0000:04:00.0", 0x0C0330, 0x7E4D, 0x3181);  // no driver
    }
    // Gives the text written to the driver's unbind file, or an empty string if nothing was
    // written.
    std::string Unbound(const char* driver) const {
        return sysfs.ReadFile(dir.path() / "sys/bus/pci/drivers" / driver / "unbind");
    }
    std::string Probed() const { return sysfs.ReadFile(dir.path() / "sys/bus/pci/drivers_probe"); }
};

TEST_F(SysfsDeviceState, HardwareIdIsBuiltFromTheIdentifierFiles) {
    auto nodes = devices.ListPciDevices();
    ASSERT_TRUE(nodes.has_value());
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[0].name, "0000:03:00.0");
    // The subsystem part puts the device before the vendor: the fixture writes vendor 0x1234 and
    // device 0x5678, which become SUBSYS_56781234. The files hold lower-case digits, the
    // identifier upper-case ones.
    EXPECT_EQ((*nodes)[0].hardwareId, "PCI\\VEN_7E4D&DEV_3180&SUBSYS_56781234&REV_01");
    EXPECT_EQ((*nodes)[1].busNumber, 3u);
    EXPECT_EQ((*nodes)[1].address, PciAddressValue(2, 0));
}

TEST_F(SysfsDeviceState, DisableUnbindsTheDriverOfTheFunctionAtTheAddress) {
    service.SetXhciDeviceState(DeviceStateAction::Disable, 3, 2, 0);
    // The kernel expects the full function name in the unbind file, domain included. The other
    // driver's file must stay empty.
    EXPECT_EQ(Unbound("r8169"), "0000:03:02.0");
    EXPECT_EQ(Unbound("xhci_hcd"), "");
    EXPECT_EQ(clock.Pauses(), std::vector<std::uint32_t>{1000});
}

TEST_F(SysfsDeviceState, EnableProbesTheFunctionAtTheAddress) {
    service.SetXhciDeviceState(DeviceStateAction::Enable, 4, 0, 0);
    EXPECT_EQ(Probed(), "0000:04:00.0");
    service.SetXhciDeviceState(DeviceStateAction::Enable, 3, 0, 0);
    // The second name replaces the first in the file and is not added to it, so the whole content
    // can be compared.
    EXPECT_EQ(Probed(), "0000:03:00.0");
    EXPECT_EQ(Unbound("xhci_hcd"), "");
}

TEST_F(SysfsDeviceState, DisablingAFunctionWithoutDriverChangesNothing) {
    auto nodes = devices.ListPciDevices();
    ASSERT_TRUE(nodes.has_value());
    // Index 2 is 0000:04:00.0, the function set up without a driver. With no driver link there is
    // no unbind file to write to, and the change is reported as refused.
    EXPECT_FALSE(devices.ChangeDeviceState((*nodes)[2], DeviceStateChange::Disable));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sys/devices/pci0000:00/0000:04:00.0/driver"));
}

// The run goes on when a change is refused, but the event log keeps it, as it
// keeps a failed flush.
TEST_F(SysfsDeviceState, ARefusedUnbindOrProbeGetsAnEventLine) {
    struct Case {
        const char* name;
        DeviceStateAction action;
        std::uint8_t bus;
        bool probeFileGone;
        const char* line;  // nullptr: no line
    };
    // The tree is not restored between cases, and the last one removes the probe file for good, so
    // a case that needs that file must come before it.
    const Case cases[] = {
        {"unbound", DeviceStateAction::Disable, 3, false, nullptr},
        {"probed", DeviceStateAction::Enable, 4, false, nullptr},
        {"no driver to unbind", DeviceStateAction::Disable, 4, false,
         "The device 0000:04:00.0 could not be disabled (its driver was not unbound); it stays as it was"},
        {"probe refused", DeviceStateAction::Enable, 3, true,
         "The device 0000:03:00.0 could not be enabled (the driver probe was refused); it stays as it was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel owns its sink, so it is given a forwarding one while the test keeps a share
        // of the real one to read the lines from.
        auto sink = std::make_shared<InMemoryEventSink>();
        EventLogChannel log(std::make_unique<test::ForwardingSink>(sink));
        log.OpenEventSource();
        if (c.probeFileGone) std::filesystem::remove(dir.path() / "sys/bus/pci/drivers_probe");
        // The fixture's own service has no event log, so each case builds one that does, on the
        // same devices and clock.
        XhciDeviceStateService(devices, clock, &log).SetXhciDeviceState(c.action, c.bus, 0, 0);
        const auto texts = sink->Texts();
        if (c.line == nullptr) {
            // The message is only put together when the check fails, and then there is a first
            // line, so front() is not called on an empty list.
            EXPECT_TRUE(texts.empty()) << texts.front();
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(c.line), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find("XhciDeviceStateService::SetXhciDeviceState"), std::string::npos) << texts[0];
    }
}

// The driver is what the function's `driver` link names, read anew each time.
TEST_F(SysfsDeviceState, DriverBoundIsReadFromTheDriverLink) {
    struct Case {
        std::uint8_t bus, device;
        std::optional<bool> bound;
    };
    // Three answers are possible: bound, not bound, and no value when no function has that
    // address. Here 0, 0, 0 is an ordinary address and does not stand for the maker's devices.
    const Case cases[] = {{3, 0, true}, {3, 2, true}, {4, 0, false}, {9, 0, std::nullopt}, {0, 0, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(service.XhciDriverBound(c.bus, c.device, 0), c.bound) << int{c.bus};
    std::filesystem::remove(dir.path() / "sys/devices/pci0000:00/0000:03:00.0/driver");
    EXPECT_EQ(service.XhciDriverBound(3, 0, 0), false);
}

// A function that lost its driver is bound to the one it had before it was
// disabled, through that driver's own `bind` file.
TEST_F(SysfsDeviceState, RebindWritesToTheBindFileOfTheDriverItHadBefore) {
    const auto bindFile = dir.path() / "sys/bus/pci/drivers/xhci_hcd/bind";
    // The fixture creates only unbind files, so the bind file is added here for xhci_hcd. The
    // r8169 driver goes without one, which the last part of the test relies on.
    sysfs.WriteFile(bindFile, "");
    EXPECT_FALSE(service.RebindXhciDriver(3, 0, 0)) << "never disabled: no driver to go back to";
    service.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    // The unbind took, and the probe found nothing.
    std::filesystem::remove(dir.path() / "sys/devices/pci0000:00/0000:03:00.0/driver");
    EXPECT_TRUE(service.RebindXhciDriver(3, 0, 0));
    EXPECT_EQ(sysfs.ReadFile(bindFile), "0000:03:00.0");
    EXPECT_FALSE(service.RebindXhciDriver(4, 0, 0)) << "had no driver";

    auto sink = std::make_shared<InMemoryEventSink>();
    EventLogChannel log(std::make_unique<test::ForwardingSink>(sink));
    log.OpenEventSource();
    XhciDeviceStateService logged(devices, clock, &log);
    // This disable succeeds and leaves no line, so the single line expected below comes from the
    // rebind.
    logged.SetXhciDeviceState(DeviceStateAction::Disable, 3, 2, 0);
    EXPECT_FALSE(logged.RebindXhciDriver(3, 2, 0)) << "the r8169 driver has no bind file here";
    ASSERT_EQ(sink->Texts().size(), 1u);
    EXPECT_NE(sink->Texts()[0].find("The device 0000:03:02.0 could not be bound to r8169"), std::string::npos);
}

TEST_F(SysfsDeviceState, RescanWritesOneAndNeverCreatesTheFile) {
    EXPECT_TRUE(RescanDevices(devices));
    EXPECT_EQ(sysfs.ReadFile(dir.path() / "sys/bus/pci/rescan"), "1");
    // Opening a missing file for writing would normally create it and look like success, so the
    // absent file has to be reported as a failure and still be absent afterwards.
    std::filesystem::remove(dir.path() / "sys/bus/pci/rescan");
    EXPECT_FALSE(RescanDevices(devices));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sys/bus/pci/rescan"));
}

}  // namespace
}  // namespace vlm

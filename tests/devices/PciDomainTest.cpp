// Bus, device and function repeat in every PCI domain. The tool manages the
// controllers of domain 0000 only: a device of another domain with the same
// bus, device and function is never matched, unbound, probed or walked.

#include <gtest/gtest.h>

#include "Fakes.h"
#include "SysfsFixture.h"
#include "devices/UsbPortCheck.h"
#include "devices/XhciDeviceState.h"
#include "devices/XhciInterfaces.h"
#include "platform/Clock.h"
#include "platform/PciNaming.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "platform/linux/SysfsUsbTopology.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Two domains holding the same bus, device and function: the controller in
// 0000 and an NVMe disk in 0001, plus an xHCI controller and a maker's
// function in 0002 that the bus scan of domain 0 never saw.
class TwoDomains : public ::testing::Test {
protected:
    test::TempDir dir;
    test::SysfsFixture sysfs{dir.path()};
    ManualClock clock;
    SysfsDeviceManager devices{dir.path(), [](std::uint16_t, std::uint16_t) { return std::string(); }};
    XhciDeviceStateService service{devices, clock};
    fs::path controller;
    fs::path otherXhci;

    void SetUp() override {
        controller = sysfs.AddPciFunction("0000:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
        sysfs.AddRootHub(controller, 1, 4);
        sysfs.AddPciFunction("0001:03:00.0", 0x010802, 0x144D, 0xA808, "nvme");
        otherXhci = sysfs.AddPciFunction("0002:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
        sysfs.AddRootHub(otherXhci, 2, 4);
        sysfs.AddUsbDevice(otherXhci / "usb2", 1, 0x00, "1");  // a device: walked, it would set the flag
        sysfs.AddPciFunction("0002:05:00.0", 0x0C0330, 0x5C9A, 0x3180);  // a maker's function, unbound
    }
    std::string Unbound(const char* driver) const {
        return sysfs.ReadFile(dir.path() / "sys/bus/pci/drivers" / driver / "unbind");
    }
    std::string Probed() const { return sysfs.ReadFile(dir.path() / "sys/bus/pci/drivers_probe"); }
};

TEST_F(TwoDomains, DisablingTheControllerUnbindsItAloneNotTheDiskOfAnotherDomain) {
    service.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    EXPECT_EQ(Unbound("xhci_hcd"), "0000:03:00.0");
    EXPECT_EQ(Unbound("nvme"), "");
}

TEST_F(TwoDomains, EnablingEveryMakerDeviceProbesDomainZeroOnly) {
    service.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    EXPECT_EQ(Probed(), "0000:03:00.0");
}

TEST_F(TwoDomains, DeviceNodesOfOtherDomainsAreRefusedByTheDeviceManagerItself) {
    auto nodes = devices.ListPciDevices();
    ASSERT_TRUE(nodes.has_value());
    int refused = 0;
    for (const PciDeviceNode& node : *nodes) {
        if (node.name.starts_with("0000:")) continue;
        EXPECT_NE(node.domain, kManagedPciDomain) << node.name;
        EXPECT_FALSE(devices.ChangeDeviceState(node, DeviceStateChange::Disable)) << node.name;
        EXPECT_FALSE(devices.ChangeDeviceState(node, DeviceStateChange::Enable)) << node.name;
        ++refused;
    }
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(Unbound("nvme"), "");
    EXPECT_EQ(Unbound("xhci_hcd"), "");
    EXPECT_EQ(Probed(), "");
}

TEST_F(TwoDomains, TheHostGetsTheInterfaceOfItsOwnDomainAndOnlyItsPortsAreWalked) {
    CUtility utility;
    utility.ucHostCount = 1;
    utility.Hosts[0].ucBus = 3;
    test::RecordingMessageBoxes boxes;
    // The controller of domain 0002 is listed after the host's own: it must not
    // replace the host's interface.
    FindXhciInterfaces(utility, devices, boxes);
    EXPECT_EQ(utility.Hosts[0].strInterfacePath, fs::canonical(controller).string());

    SysfsUsbTopology topology(dir.path());
    CheckUsbDevicesOnHosts(utility, topology);
    EXPECT_EQ(utility.UsbDevicePresent, 0);
    EXPECT_FALSE(topology.RootHubs(fs::canonical(otherXhci).string()).has_value());
}

// The rule itself, over any device manager.
TEST(PciDomainRule, InterfacesAndNodesOutsideDomainZeroNeverMatch) {
    test::FakeDeviceManager fake;
    HostControllerInterface own{"own", "Velmont XHCI Controller", "0 on PCI bus 3", 3, PciAddressValue(0, 0), 0};
    HostControllerInterface foreign = own;
    foreign.interfacePath = "foreign";
    foreign.domain = 1;
    fake.interfaces = {own, foreign};
    fake.nodes = std::vector<PciDeviceNode>{{"own", "PCI\\VEN_7E4D&DEV_3180", 3, PciAddressValue(0, 0), 0},
                                            {"foreign", "PCI\\VEN_7E4D&DEV_3180", 3, PciAddressValue(0, 0), 1}};
    CUtility utility;
    utility.ucHostCount = 1;
    utility.Hosts[0].ucBus = 3;
    test::RecordingMessageBoxes boxes;
    FindXhciInterfaces(utility, fake, boxes);
    EXPECT_EQ(utility.Hosts[0].strInterfacePath, "own");

    ManualClock clock;
    XhciDeviceStateService service(fake, clock);
    service.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    service.SetXhciDeviceState(DeviceStateAction::Enable, 0, 0, 0);
    using Change = std::pair<std::string, DeviceStateChange>;
    EXPECT_EQ(fake.changes,
              (std::vector<Change>{{"own", DeviceStateChange::Disable}, {"own", DeviceStateChange::Enable}}));
}

}  // namespace
}  // namespace vlm

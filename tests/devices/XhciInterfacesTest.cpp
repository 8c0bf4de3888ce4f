/*
 * Tests how XHCI controllers found by a device manager are matched to host records.
 * FindXhciInterfaces goes through the listed interfaces, passes over those whose description does
 * not begin with a known text, takes the function from the first character of the location text,
 * and stores path and description in the records with the same bus, device and function. The two
 * text rules are tested alone, then the walk with a fake manager, and at the end the sysfs manager
 * lists a fixture tree whose result goes through the same walk.
 */
#include "devices/XhciInterfaces.h"

#include <gtest/gtest.h>

#include "Fakes.h"
#include "SysfsFixture.h"
#include "platform/PciNaming.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

using test::FakeDeviceManager;
using test::RecordingMessageBoxes;

TEST(XhciDescription, MatchesOnlyAtTheStartAsWritten) {
    struct Case {
        const char* description;
        bool supported;
    };
    // The comparison is by prefix and respects case, so a trailing #2 is accepted while a leading
    // blank or a small v is not. "Velmont XHCI" fails because it is shorter than the texts that
    // count.
    const Case cases[] = {
        {"Velmont XHCI Controller", true},
        {"Velmont XHCI 1.0 Controller", true},
        {"USB xHCI Compliant Host Controller", true},
        {"USB xHCI Compliant Host Controller #2", true},
        {"Generic USB xHCI Compliant Host Controller", false},
        {" Velmont XHCI Controller", false},
        {"velmont XHCI Controller", false},
        {"Velmont XHCI", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSupportedXhciDescription(c.description), c.supported) << c.description;
}

TEST(XhciLocation, FunctionIsTheFirstCharacterDigit) {
    struct Case {
        const char* text;
        int function;
    };
    // Only the first character is looked at. The first text names function 2 at its end but begins
    // with a letter and so gives 0, as do a leading blank and an empty text. The 9 is returned as
    // it is, although a PCI function goes no higher than 7.
    const Case cases[] = {
        {"PCI bus 3, device 0, function 2", 0}, {"2 on PCI bus 3, device 0", 2}, {"7", 7},
        {"9abc", 9},                            {" 3", 0},                      {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FunctionFromLocationText(c.text), c.function) << c.text;
}

// The function inside the address is left at 0, because the walk takes it from the location text.
HostControllerInterface Interface(std::string path, std::string description, std::uint32_t bus, std::uint8_t device,
                                  std::string location) {
    return HostControllerInterface{std::move(path), std::move(description), std::move(location), bus,
                                   PciAddressValue(device, 0)};
}

struct HostAddress {
    std::uint8_t bus, device, function;
};

// One run of the walk: the interfaces in the order they are listed, and the host records they are
// compared with.
struct FindCase {
    const char* name;
    std::vector<HostControllerInterface> interfaces;
    std::vector<HostAddress> hosts;
    std::vector<const char*> expectedPaths;  // one per host, "" for none
};

TEST(FindXhciInterfaces, StoresPathAndDescriptionInEveryMatchingHost) {
    const std::string kernel = "USB xHCI Compliant Host Controller";
    // Bus 0x1C8 is 456, whose low 8 bits are 0xC8, or 200. In address 0xAB1F0000 bits 16 to 23
    // hold device 0x1F, and the 0xAB above them is ignored. Unreadable values are of two kinds:
    // location, bus and address count as 0 and the walk goes on, while a missing description or
    // path ends it. What was stored before stays, so /h is kept and /j is not reached.
    const std::vector<FindCase> cases = {
        {"no interface", {}, {{3, 0, 0}}, {""}},
        {"bus compares as 8 bits",
         {Interface("/a", kernel, 0x1C8, 0, "0 on PCI bus 200, device 0")},
         {{200, 0, 0}},
         {"/a"}},
        {"two records with one address",
         {Interface("/a", kernel, 3, 0, "")},
         {{3, 0, 0}, {4, 0, 0}, {3, 0, 0}},
         {"/a", "", "/a"}},
        {"unmatched interface, walk goes on",
         {Interface("/x", kernel, 9, 0, ""), Interface("/b", "Velmont XHCI Controller", 4, 1, "")},
         {{4, 1, 0}},
         {"/b"}},
        {"description further in is skipped",
         {Interface("/x", "Generic USB xHCI Compliant Host Controller", 3, 0, ""),
          Interface("/c", "Velmont XHCI 1.0 Controller", 3, 0, "")},
         {{3, 0, 0}},
         {"/c"}},
        {"a location text beginning with a letter gives function 0",
         {Interface("/d", kernel, 3, 0, "PCI bus 3, device 0, function 1")},
         {{3, 0, 1}, {3, 0, 0}},
         {"", "/d"}},
        {"a location text beginning with its digit gives that function",
         {Interface("/e", kernel, 3, 0, "1 on PCI bus 3, device 0")},
         {{3, 0, 1}, {3, 0, 0}},
         {"/e", ""}},
        {"device from bits 16 to 23 of the address",
         {HostControllerInterface{"/f", kernel, "", 3, 0xAB1F0000u}},
         {{3, 0x1F, 0}},
         {"/f"}},
        {"unreadable location, bus and address count as 0",
         {HostControllerInterface{"/g", kernel, std::nullopt, std::nullopt, std::nullopt}},
         {{0, 0, 0}, {3, 0, 0}},
         {"/g", ""}},
        {"an unreadable description ends the walk",
         {Interface("/h", kernel, 3, 0, ""), HostControllerInterface{"/i", std::nullopt, "", 4, 0},
          Interface("/j", kernel, 5, 0, "")},
         {{3, 0, 0}, {4, 0, 0}, {5, 0, 0}},
         {"/h", "", ""}},
        {"an unreadable path ends the walk",
         {HostControllerInterface{std::nullopt, kernel, "", 3, 0}, Interface("/k", kernel, 3, 0, "")},
         {{3, 0, 0}},
         {""}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        CUtility utility;
        // Only the records counted here take part, so the count has to match the addresses filled
        // in below.
        utility.ucHostCount = static_cast<std::uint8_t>(c.hosts.size());
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            utility.Hosts[i].ucBus = c.hosts[i].bus;
            utility.Hosts[i].ucDevice = c.hosts[i].device;
            utility.Hosts[i].ucFunction = c.hosts[i].function;
        }
        FakeDeviceManager devices;
        devices.interfaces = c.interfaces;
        RecordingMessageBoxes boxes;
        FindXhciInterfaces(utility, devices, boxes);
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            EXPECT_EQ(utility.Hosts[i].strInterfacePath, c.expectedPaths[i]) << "host " << i;
            // Path and description are stored together, so a record has either both or neither.
            EXPECT_EQ(utility.Hosts[i].strDeviceDesc.empty(), std::string(c.expectedPaths[i]).empty()) << "host " << i;
        }
        // Even a walk that ends early does so without a message; only the lack of memory brings up
        // a box.
        EXPECT_TRUE(boxes.boxes.empty());
    }
}

TEST(FindXhciInterfaces, LooksOnlyAtRecordsWithinTheHostCount) {
    CUtility utility;
    utility.ucHostCount = 1;
    // Its bus fits the interface below, so only the host count keeps the path out of it.
    utility.Hosts[1].ucBus = 3;  // a stale record past the count
    FakeDeviceManager devices;
    devices.interfaces = {Interface("/a", "Velmont XHCI Controller", 3, 0, "")};
    RecordingMessageBoxes boxes;
    FindXhciInterfaces(utility, devices, boxes);
    EXPECT_EQ(utility.Hosts[1].strInterfacePath, "");
}

TEST(FindXhciInterfaces, ShowsInsufficientMemoryWhenABufferCannotBeHad) {
    CUtility utility;
    utility.ucHostCount = 1;
    FakeDeviceManager devices;
    devices.outOfMemory = true;
    RecordingMessageBoxes boxes;
    FindXhciInterfaces(utility, devices, boxes);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0], ApplicationBox("Insufficient memory."));
    EXPECT_EQ(boxes.boxes[0].caption, "VLM318FWUpdate");
    // The failure leaves the record without a path, just like a controller that was not found.
    EXPECT_EQ(utility.Hosts[0].strInterfacePath, "");
}

// The sysfs device manager on a fixture tree, and the walk on top of it.
class SysfsInterfaces : public ::testing::Test {
protected:
    // Declared before the tree, which is initialised from its path.
    test::TempDir dir;
    test::SysfsFixture sysfs{dir.path()};
};

TEST_F(SysfsInterfaces, ListsXhciFunctionsWithARootHub) {
    auto driven = sysfs.AddPciFunction("0000:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
    sysfs.AddRootHub(driven, 1, 4);
    // A second root hub on the same controller, as USB 3 controllers have, must not give a second
    // interface.
    sysfs.AddRootHub(driven, 2, 4);
    auto otherDriver = sysfs.AddPciFunction("0000:05:00.3", 0x0C0330, 0x7E4D, 0x3181, "vlm_xhci");
    sysfs.AddRootHub(otherDriver, 3, 2);
    sysfs.AddPciFunction("0000:06:00.0", 0x0C0330, 0x7E4D, 0x3182);  // unbound: no root hub
    sysfs.AddPciFunction("0000:00:02.0", 0x030000, 0x8086, 0x0166, "i915");
    // This controller has a root hub too, but its class ends in 20 (EHCI) and not in 30 (XHCI), so
    // it must be left out.
    auto ehci = sysfs.AddPciFunction("0000:00:1d.0", 0x0C0320, 0x8086, 0x1E26, "ehci-pci");
    sysfs.AddRootHub(ehci, 4, 2);

    // The lookup knows only device 0x3181. The 0x3180 controller has no name here and gets the
    // standard text because its driver is xhci_hcd.
    SysfsDeviceManager devices(dir.path(), [](std::uint16_t vendor, std::uint16_t device) {
        return vendor == 0x7E4D && device == 0x3181 ? std::string("Velmont XHCI Controller") : std::string();
    });
    auto interfaces = devices.ListHostControllerInterfaces();
    // Of five functions two remain: the others are unbound, a display adapter and an EHCI
    // controller.
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].interfacePath, std::filesystem::canonical(driven).string());
    EXPECT_EQ(interfaces[0].deviceDescription, "USB xHCI Compliant Host Controller");
    // The text starts with the function digit, the form from which FunctionFromLocationText can
    // read it. For 0000:05:00.3 it starts with 3, and that lets the second host below match.
    EXPECT_EQ(interfaces[0].locationText, "0 on PCI bus 3, device 0");
    EXPECT_EQ(interfaces[0].busNumber, 3u);
    EXPECT_EQ(interfaces[0].address, 0u);
    EXPECT_EQ(interfaces[1].deviceDescription, "Velmont XHCI Controller");
    EXPECT_EQ(interfaces[1].locationText, "3 on PCI bus 5, device 0");

    CUtility utility;
    utility.ucHostCount = 3;
    utility.Hosts[0].ucBus = 3;
    utility.Hosts[1].ucBus = 5;
    utility.Hosts[1].ucFunction = 3;
    // Bus 6 holds the unbound controller, which is not listed, so this record must stay without a
    // path.
    utility.Hosts[2].ucBus = 6;
    RecordingMessageBoxes boxes;
    FindXhciInterfaces(utility, devices, boxes);
    EXPECT_EQ(utility.Hosts[0].strInterfacePath, std::filesystem::canonical(driven).string());
    EXPECT_EQ(utility.Hosts[1].strInterfacePath, std::filesystem::canonical(otherDriver).string());
    EXPECT_EQ(utility.Hosts[1].strDeviceDesc, "Velmont XHCI Controller");
    EXPECT_EQ(utility.Hosts[2].strInterfacePath, "");
}

TEST_F(SysfsInterfaces, UnknownNameGivesAnEmptyDescription) {
    // Neither the lookup nor the driver supplies a name: the standard text is tied to xhci_hcd,
    // and this function uses another driver. It is still listed, but its empty description is not
    // a supported one.
    auto function = sysfs.AddPciFunction("0000:07:00.0", 0x0C0330, 0x7E4D, 0x3180, "vlm_xhci");
    sysfs.AddRootHub(function, 1, 2);
    SysfsDeviceManager devices(dir.path(), [](std::uint16_t, std::uint16_t) { return std::string(); });
    auto interfaces = devices.ListHostControllerInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].deviceDescription, "");
}

TEST_F(SysfsInterfaces, NoPciFolderMeansNoInterfaces) {
    // The root has no sys folder at all. For interfaces that is an empty list, while the PCI list
    // has no value, so its caller can tell a failed listing from an empty bus.
    SysfsDeviceManager devices(dir.path() / "nowhere");
    EXPECT_TRUE(devices.ListHostControllerInterfaces().empty());
    EXPECT_FALSE(devices.ListPciDevices().has_value());
}

}  // namespace
}  // namespace vlm

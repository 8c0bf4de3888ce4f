// A USB disk mounted below a controller: its file system is flushed before the
// controller's driver is unbound, the event log names it, and a run that goes
// on shows one line before programming.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "Fakes.h"
#include "SysfsFixture.h"
#include "devices/MountedStorageNotice.h"
#include "devices/XhciDeviceState.h"
#include "diag/EventLog.h"
#include "platform/Clock.h"
#include "platform/PciNaming.h"
#include "platform/linux/SysfsDeviceManager.h"
#include "platform/linux/SysfsUsbTopology.h"
#include "support/TempDir.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// The controller 0000:03:00.0 carries a stick (sdb1, mounted with a space in
// its mount point) and a disk whose file system is not mounted; a controller
// with the same bus, device and function in domain 0001 carries another
// mounted stick; /proc is mounted too.
class MountedStick : public ::testing::Test {
protected:
    // Declared first because sysfs takes its path on construction; it is also destroyed last,
    // after the device manager that works in it.
    test::TempDir dir;
    test::SysfsFixture sysfs{dir.path()};
    ManualClock clock;
    std::shared_ptr<InMemoryEventSink> sink = std::make_shared<InMemoryEventSink>();
    std::vector<std::string> flushed;
    // Runs parallel to flushed: what the unbind file held at the moment of each flush. An empty
    // entry proves that the flush came before the unbinding.
    std::vector<std::string> unboundWhenFlushed;
    std::vector<std::string> failingFlushes;  // mount points whose flush fails
    std::unique_ptr<SysfsDeviceManager> devices;
    fs::path hub_, stick_;

    void SetUp() override {
        fs::path controller = sysfs.AddPciFunction("0000:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
        fs::path hub = hub_ = sysfs.AddRootHub(controller, 2, 4);
        fs::path stick = stick_ = sysfs.AddUsbDevice(hub, 1, 0x00, "1");
        // The number 8:17 ties this partition to its line in mountinfo below; the device name
        // alone would not link the mount to a controller.
        AddBlock(stick / "2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb", "sdb1", "8:17");
        fs::path disk = sysfs.AddUsbDevice(hub, 2, 0x00, "1");
        // No line of the default mountinfo carries 8:33, which is what makes this disk unmounted.
        // A test mounts it by rewriting that file.
        AddBlock(disk / "2-2:1.0/host5/target5:0:0/5:0:0:0/block/sdc", "sdc1", "8:33");
        // Requests name only bus, device and function, so 3, 0, 0 fits this controller as well.
        // Its stick is mounted, so mixing up the domains would show as an extra flush or an extra
        // mount.
        fs::path other = sysfs.AddPciFunction("0001:03:00.0", 0x0C0330, 0x7E4D, 0x3180, "xhci_hcd");
        fs::path otherStick = sysfs.AddUsbDevice(sysfs.AddRootHub(other, 3, 4), 1, 0x00, "1");
        AddBlock(otherStick / "3-1:1.0/host6/target6:0:0/6:0:0:0/block/sdd", "sdd1", "8:49");
        // The third field is the device number and the fifth the mount point, in which \040 is the
        // octal escape for a space. The optional shared:7 shifts the fields behind it, so the
        // source has to be found from the lone dash. The last line must be skipped without losing
        // the others.
        sysfs.WriteFile(dir.path() / "proc/self/mountinfo",
                        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                        "40 1 8:17 / /media/my\\040stick rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
                        "41 1 8:49 / /media/other rw - ext4 /dev/sdd1 rw\n"
                        "not a mount line\n");
        // The last argument stands in for the real flush. It records the call and the state of the
        // unbind file, then answers true unless the mount point is listed in failingFlushes. That
        // list is read at each call, so a test can fill it after SetUp.
        devices = std::make_unique<SysfsDeviceManager>(
            dir.path(), [](std::uint16_t, std::uint16_t) { return std::string(); },
            [this](const fs::path& mountPoint) {
                flushed.push_back(mountPoint.string());
                unboundWhenFlushed.push_back(Unbound());
                return std::find(failingFlushes.begin(), failingFlushes.end(), mountPoint.string()) ==
                       failingFlushes.end();
            });
    }
    // Mirrors /sys/dev/block, where a link named after the device number leads to the partition's
    // folder. The path behind the link runs through the USB device and its controller, which is
    // how a mount can be traced to them.
    void AddBlock(const fs::path& disk, const std::string& partition, const std::string& majorMinor) {
        fs::create_directories(disk / partition);
        fs::create_directories(dir.path() / "sys/dev/block");
        fs::create_symlink(disk / partition, dir.path() / "sys/dev/block" / majorMinor);
    }
    // Linux unbinds a driver when a PCI address is written to this file. Here it is a plain file,
    // so the address stays readable; it reads as empty until then.
    std::string Unbound() const { return sysfs.ReadFile(dir.path() / "sys/bus/pci/drivers/xhci_hcd/unbind"); }
};

TEST_F(MountedStick, ItIsFlushedBeforeTheControllerIsUnboundAndNamedInTheEventLog) {
    // The channel owns its sink, so it gets a forwarding one while the test keeps the shared sink
    // to read the texts from.
    EventLogChannel log(std::make_unique<test::ForwardingSink>(sink));
    log.OpenEventSource();
    XhciDeviceStateService service(*devices, clock, &log);

    service.SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    // The flush gets the path below the temporary root, with the space decoded; the log line
    // further down names the mount point as the machine knows it, without that root.
    EXPECT_EQ(flushed, std::vector<std::string>{(dir.path() / "media/my stick").string()});
    EXPECT_EQ(unboundWhenFlushed, std::vector<std::string>{""});
    EXPECT_EQ(Unbound(), "0000:03:00.0");
    auto texts = sink->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("/dev/sdb1 mounted on /media/my stick goes away with the device 0000:03:00.0"),
              std::string::npos)
        << texts[0];

    // Enabling loses nothing: no flush, no line.
    service.SetXhciDeviceState(DeviceStateAction::Enable, 3, 0, 0);
    // Both counts are running totals, so staying at 1 means that enabling added nothing.
    EXPECT_EQ(flushed.size(), 1u);
    EXPECT_EQ(sink->Texts().size(), 1u);
}

// For a record of the machine, each USB device tells its strings and the
// mounts below it alone; a port without a device tells nothing.
TEST_F(MountedStick, EachUsbDeviceTellsItsStringsAndItsOwnMounts) {
    // sysfs ends its values with a newline, which must not reach the facts.
    sysfs.WriteFile(stick_ / "product", "USB Stick\n");
    sysfs.WriteFile(stick_ / "serial", "AB12\n");
    SysfsUsbTopology topology(dir.path());
    auto stick = topology.DeviceFacts(hub_.string(), 1);
    ASSERT_TRUE(stick);
    EXPECT_EQ(stick->product, "USB Stick");
    EXPECT_EQ(stick->serial, "AB12");
    EXPECT_EQ(stick->mounts, (std::vector<MountedStorage>{{"/dev/sdb1", "/media/my stick"}}));
    auto disk = topology.DeviceFacts(hub_.string(), 2);
    ASSERT_TRUE(disk);
    // This disk has no product file: a missing string is empty, and the device is still reported.
    EXPECT_EQ(disk->product, "");
    EXPECT_TRUE(disk->mounts.empty()) << "its file system is not mounted";
    EXPECT_FALSE(topology.DeviceFacts(hub_.string(), 3));
}

TEST_F(MountedStick, AFailedFlushStillLetsTheNextFileSystemBeFlushed) {
    // Replaces the mounts from SetUp, so both file systems now lie below 0000:03:00.0. The device
    // manager already exists, so it has to read the file when asked rather than when made.
    sysfs.WriteFile(dir.path() / "proc/self/mountinfo",
                    "40 1 8:17 / /media/first rw - vfat /dev/sdb1 rw\n"
                    "41 1 8:33 / /media/second rw - ext4 /dev/sdc1 rw\n");
    const std::string first = (dir.path() / "media/first").string();
    const std::string second = (dir.path() / "media/second").string();
    // Full paths below the temporary root, since that is what the flush callback compares.
    failingFlushes = {first};
    EventLogChannel log(std::make_unique<test::ForwardingSink>(sink));
    log.OpenEventSource();

    XhciDeviceStateService(*devices, clock, &log).SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    // The order is that of the mountinfo lines. The second entry shows that the failure neither
    // ended the loop nor, by the checks below, kept the controller bound.
    EXPECT_EQ(flushed, (std::vector<std::string>{first, second}));
    EXPECT_EQ(unboundWhenFlushed, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(Unbound(), "0000:03:00.0");
    const auto texts = sink->Texts();
    // One line for each file system; the one whose flush failed says so in its own line.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("/dev/sdb1 mounted on /media/first"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("could not be flushed"), std::string::npos) << texts[0];
}

TEST_F(MountedStick, TheNoticeNamesTheHostsStorageOnceAndOnlyWhenNotSilent) {
    CUtility utility;
    utility.ucHostCount = 1;
    utility.Hosts[0].ucBus = 3;
    // The stick in domain 0001 has the same bus number but is left out, and so is the unmounted
    // disk.
    EXPECT_EQ(MountedStorageOnHosts(utility, *devices), (std::vector<MountedStorage>{{"/dev/sdb1", "/media/my stick"}}));

    test::RecordingMessageBoxes boxes;
    ShowMountedStorageNotice(utility, *devices, boxes, false);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_NE(boxes.boxes[0].text.find("/dev/sdb1 on /media/my stick"), std::string::npos) << boxes.boxes[0].text;
    // Silent adds no box, so the count stays at the one shown before.
    ShowMountedStorageNotice(utility, *devices, boxes, true);
    EXPECT_EQ(boxes.boxes.size(), 1u);

    utility.Hosts[0].ucBus = 4;  // a host without storage
    ShowMountedStorageNotice(utility, *devices, boxes, false);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    // Looking up and showing the storage must not flush it; that belongs to disabling the
    // controller.
    EXPECT_TRUE(flushed.empty());
}

TEST(MountedStorageFlush, AFlushThatFailsIsSaidSo) {
    test::FakeDeviceManager fake;
    // Bus 3 with device 0 and function 0 is the address that the Disable call below asks for; the
    // node has to match it for the change to be made.
    fake.nodes = std::vector<PciDeviceNode>{{"c", "PCI\\VEN_7E4D&DEV_3180", 3, PciAddressValue(0, 0)}};
    fake.mounted = {{"/dev/sdb1", "/media/stick"}};
    fake.flushAnswer = false;
    auto sink = std::make_shared<InMemoryEventSink>();
    EventLogChannel log(std::make_unique<test::ForwardingSink>(sink));
    log.OpenEventSource();
    ManualClock clock;
    XhciDeviceStateService(fake, clock, &log).SetXhciDeviceState(DeviceStateAction::Disable, 3, 0, 0);
    // A failed flush is tried once and not repeated.
    EXPECT_EQ(fake.flushes, 1);
    ASSERT_EQ(sink->Texts().size(), 1u);
    EXPECT_NE(sink->Texts()[0].find("could not be flushed"), std::string::npos);
    // The controller is still disabled: the run needs it so.
    EXPECT_EQ(fake.changes.size(), 1u);
}

}  // namespace
}  // namespace vlm
